// A sound server of a test's own: PulseAudio, or PipeWire with WirePlumber
// (without the pipewire-pulse package, so it conflicts with nothing), its
// clients on SDL's pipewire driver or, through PipeWire's own PulseAudio
// protocol module loaded in the same server (as pipewire-pulse serves a
// desktop), on SDL's pulseaudio driver.
// Private directories, one null sink ("w31test", the default sink) whose
// monitor can be recorded, and nothing of the machine's own sound: no card,
// no session bus. The server and its helpers end with the object.
//
//     std::string why;
//     auto server = testing_support::SoundServer::Start(ServerKind::kPipeWire, &why);
//     if (!server) GTEST_SKIP() << why;
//     server->StartRecording(path, 22050);
//     ... run a client with server->Env() ...
//     server->StopRecording();  // path is a complete WAV file now
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {
class Child;
}

namespace testing_support {

enum class ServerKind { kPulseAudio, kPipeWire, kPipeWirePulse };
// "PulseAudio", "PipeWire", "PipeWirePulse".
const char* ServerName(ServerKind kind);
inline std::ostream& operator<<(std::ostream& o, ServerKind kind) { return o << ServerName(kind); }
// All three, for a parameterized test.
std::vector<ServerKind> ServerKinds();

class SoundServer {
 public:
  // Starts a server and waits until its sink runs with a short latency (a
  // fresh PulseAudio null sink renders in two-second steps until a client
  // asks for less; a low-latency reader of the monitor is kept connected for
  // that, and on PipeWire it shows the session manager links streams).
  // Returns null with the reason to skip when the packages are missing or
  // the server does not come up.
  static std::unique_ptr<SoundServer> Start(ServerKind kind, std::string* whyNot);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ServerKind kind() const { return kind_; }
  // NAME=value for each variable a client needs (the runtime directory, the
  // home, the configuration, the server's socket, SDL's driver for it:
  // pulseaudio or pipewire; under the thread sanitizer its suppressions for
  // the server's client library, kept in the server's directory). Prefix a
  // command with "/usr/bin/env" and these to override inherited values.
  std::vector<std::string> Env() const;
  // Waits until a client's sound (a sample well away from silence) reaches
  // the sink after this call; false after timeout_ms.
  bool WaitForSound(int timeout_ms);
  // Waits until n playback streams have connected to the server since it
  // started (our programs open and close one to see that a card opens,
  // then the one they play on); false after timeout_ms.
  bool WaitForStreams(size_t n, int timeout_ms);
  // Sends sig to the server: SIGKILL kills it under its clients, SIGSTOP
  // freezes it (SIGCONT, or the end of the object, lets it go on).
  void Signal(int sig);
  // Records what reaches the sink, as 8-bit unsigned mono WAV at rate, until
  // StopRecording; returns once samples flow. False when the recorder
  // cannot start.
  bool StartRecording(const std::string& wavPath, int rate);
  // Ends the recording; the file's header is complete afterwards.
  void StopRecording();
  // Lets the keeper go (see Start): a PulseAudio null sink goes back to its
  // long steps, in which a fresh stream waits up to 2 s for its second
  // request. WaitForSound needs the keeper.
  void StopKeeper();
  // The server's own log, for a failure message.
  std::string Log() const;

 private:
  explicit SoundServer(ServerKind kind) : kind_(kind) {}
  bool StartPulseAudio(std::string* whyNot);
  bool StartPipeWire(std::string* whyNot);
  // Runs a helper (pactl, parec, pw-record...) with Env(); argv[0] a name
  // under /usr/bin.
  std::unique_ptr<testing_support::Child> Spawn(const std::vector<std::string>& argv) const;
  // A recorder of the sink's monitor into path (raw: no header).
  std::unique_ptr<testing_support::Child> Record(const std::string& path, int rate, bool raw) const;

  ServerKind kind_;
  std::string dir_;
  bool stopped_ = false;
  std::unique_ptr<testing_support::Child> server_, session_, keeper_, recorder_;
};

// A sound client of ours on a server that dies under it (SIGKILL) or stops
// answering (SIGSTOP), then perhaps a signal to the client.
struct LostServer {
  const char* what;
  int server;          // the signal the server gets
  int client;          // then the client's, or 0
  int status;          // the client's exit status
  const char* reason;  // in its one line; null: it says nothing
  double within;       // seconds from the last signal to the exit
  // The server's signal 0.1 s after the client's stream is seen at the
  // server: past its open, before it flows. (A server stopped before or
  // while the client opens its card is not met here.)
  bool early = false;
};
// The cases every client meets: the server killed, the server stopped as
// the sound starts and in the middle (one line naming the card, exit 1,
// within the three seconds the manuals give; more for a sanitized client),
// and SIGTERM with the server stopped (no message, at once).
std::vector<LostServer> LostServerCases(ServerKind kind, bool sanitized);
// Starts argv (a client of server, standard error on standard output), and
// once its sound reaches the sink (or early) gives the case's signals; then
// checks the client's exit status and time, and that what it said is one
// line that begins "program: the sound card '" and holds the reason, or
// nothing.
void ExpectLostServerEnd(SoundServer& server, const std::vector<std::string>& argv, const LostServer& c,
                         const std::string& program);

}  // namespace testing_support
