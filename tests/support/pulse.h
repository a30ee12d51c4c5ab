// A PulseAudio server of a test's own: private directories, one null sink
// ("w31test", the default sink) whose monitor can be recorded, and nothing
// of the machine's own sound. The server and its helpers end with the
// object.
//
//     std::string why;
//     auto pulse = testsupport::PulseServer::Start(&why);
//     if (!pulse) GTEST_SKIP() << why;
//     pulse->StartRecording(path, 22050);
//     ... run a client with pulse->Env() ...
//     pulse->StopRecording();  // path is a complete WAV file now
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_support {
class Child;
}

namespace testsupport {

class PulseServer {
 public:
  // Starts a server and waits until its sink runs with a short latency (a
  // fresh null sink renders in two-second steps until a client asks for
  // less; a low-latency reader of the monitor is kept connected for that).
  // Returns null with the reason to skip when the packages are missing or
  // the server does not come up.
  static std::unique_ptr<PulseServer> Start(std::string* whyNot);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // NAME=value for each variable a client needs (the runtime directory, the
  // home with the cookie, the server's socket, SDL's driver; under the
  // thread sanitizer its suppressions for libpulse, kept in the server's
  // directory). Prefix a command with "/usr/bin/env" and these to override
  // inherited values.
  std::vector<std::string> Env() const;
  // Waits until a client's sound (a sample well away from silence) reaches
  // the sink after this call; false after timeout_ms.
  bool WaitForSound(int timeout_ms);
  // Sends sig to the server: SIGKILL kills it under its clients, SIGSTOP
  // freezes it (SIGCONT, or the end of the object, lets it go on).
  void Signal(int sig);
  // Records what reaches the sink, as 8-bit unsigned mono WAV at rate, until
  // StopRecording; returns once samples flow. False when parec cannot start.
  bool StartRecording(const std::string& wavPath, int rate);
  // Ends the recording; the file's header is complete afterwards.
  void StopRecording();
  // The server's own log, for a failure message.
  std::string Log() const;

 private:
  PulseServer() = default;
  // Runs a helper (pactl, parec) with Env(); argv[0] a name under /usr/bin.
  std::unique_ptr<testing_support::Child> Spawn(const std::vector<std::string>& argv) const;

  std::string dir_;
  bool stopped_ = false;
  std::unique_ptr<testing_support::Child> server_, keeper_, recorder_;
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
};
// The three cases every client meets: the server killed and the server
// stopped (one line naming the card, exit 1, within a few seconds; more for
// a sanitized client), and SIGTERM with the server stopped (no message, at
// once).
std::vector<LostServer> LostServerCases(bool sanitized);
// Starts argv (a client of pulse, standard error on standard output), and
// once its sound reaches the sink gives the case's signals; then checks the
// client's exit status and time, and that what it said is one line that
// begins "program: the sound card '" and holds the reason, or nothing.
void ExpectLostServerEnd(PulseServer& pulse, const std::vector<std::string>& argv, const LostServer& c,
                         const std::string& program);

}  // namespace testsupport
