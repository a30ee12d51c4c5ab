/*
 * Gives a test a sound server of its own, PulseAudio or PipeWire, and checks how a client ends
 * when that server dies or freezes. Start makes a private directory, hands over to the starter for
 * the kind, and then has a keeper record the sink so that it runs at low latency. The kind also
 * steers Env, Record and WaitForStreams, which hide the differing tools from the rest. Files in
 * the directory link the processes: sockets show that a server is up, keeper.raw shows sound, and
 * the logs explain a failed start.
 */
#include "support/sound_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "support/process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using testing_support::Child;

// The sink's name, which the server's setup and Record's target must share; parec needs ".monitor"
// after it to read what the sink plays.
constexpr const char* kSink = "w31test";

// Polls ok() every 10 ms until it holds or timeout_ms pass.
template <typename F>
bool WaitFor(F ok, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

const char* ServerName(ServerKind kind) {
  switch (kind) {
    case ServerKind::kPipeWire: return "PipeWire";
    case ServerKind::kPipeWirePulse: return "PipeWirePulse";
    case ServerKind::kPulseAudio: break;
  }
  return "PulseAudio";
}

std::vector<ServerKind> ServerKinds() {
  return {ServerKind::kPulseAudio, ServerKind::kPipeWire, ServerKind::kPipeWirePulse};
}

// Both PipeWire kinds run the same daemon; they differ in whether clients talk to it directly or
// through its PulseAudio protocol module.
bool OnPipeWire(ServerKind kind) { return kind != ServerKind::kPulseAudio; }

std::unique_ptr<SoundServer> SoundServer::Start(ServerKind kind, std::string* whyNot) {
  std::unique_ptr<SoundServer> p(new SoundServer(kind));
  char tmpl[] = "/tmp/w31-sound-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *whyNot = "cannot make a directory for the sound server";
    return nullptr;
  }
  p->dir_ = tmpl;
  ::mkdir((p->dir_ + "/run").c_str(), 0700);
  // Each starter fills whyNot itself. On a null return p goes out of scope, and its destructor
  // ends whatever had been started and removes the directory.
  const bool up = OnPipeWire(kind) ? p->StartPipeWire(whyNot) : p->StartPulseAudio(whyNot);
  if (!up) return nullptr;
  // The keeper: a reader of the monitor that asks for 20 ms. Once its first
  // bytes come, the sink has taken that latency (and the session manager
  // links streams).
  const std::string kept = p->dir_ + "/keeper.raw";
  p->keeper_ = p->Record(kept, 8000, true);
  if (!WaitFor([&] { return SizeOf(kept) > 0; }, 5000)) {
    *whyNot = std::string("the ") + ServerName(kind) + " server's sink does not run: " + p->Log();
    return nullptr;
  }
  return p;
}

bool SoundServer::StartPulseAudio(std::string* whyNot) {
  for (const char* tool : {"/usr/bin/pulseaudio", "/usr/bin/pactl", "/usr/bin/parec"}) {
    if (::access(tool, X_OK) != 0) {
      *whyNot = std::string("no ") + tool + " here (Debian packages pulseaudio and pulseaudio-utils)";
      return false;
    }
  }
#if defined(__SANITIZE_THREAD__)
  // libpulse is not built for the thread sanitizer, which then takes the
  // shared-memory hand-offs between its own threads for races.
  std::ofstream(dir_ + "/tsan-sound.supp")
      << "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\nrace:libpulse\n";
#endif
  // With -n the daemon reads no startup script, so the two modules named here are what it is told
  // to load: the sink and the local socket. An idle time of -1 keeps it from leaving when no
  // client is connected.
  server_ = Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                   std::string("--load=module-null-sink sink_name=") + kSink, "--load=module-native-protocol-unix",
                   "--log-target=file:" + dir_ + "/server.log"});
  const std::string socket = dir_ + "/run/pulse/native";
  const bool up = WaitFor(
      [&] {
        // A pactl that hangs is given up after about 4 s (2 s to read, 2 s to wait) and killed as
        // info goes out of scope.
        if (!fs::exists(socket)) return false;
        auto info = Spawn({"pactl", "info"});
        info->ReadAll(2000);
        return info->Wait(2000) == 0;
      },
      10000);
  if (!up) {
    *whyNot = "the PulseAudio server did not start: " + Log();
    return false;
  }
  auto def = Spawn({"pactl", "set-default-sink", kSink});
  def->ReadAll(2000);
  def->Wait(2000);
  return true;
}

// Order matters here: the configuration is written before the daemons that read it start, and
// WirePlumber starts once the server's socket exists, as it connects there. WirePlumber itself is
// not waited for; the keeper in Start covers that, since its file gets samples only when its
// stream has been linked.
bool SoundServer::StartPipeWire(std::string* whyNot) {
  for (const char* tool : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-record"}) {
    if (::access(tool, X_OK) != 0) {
      *whyNot = std::string("no ") + tool + " here (Debian packages pipewire, pipewire-bin and wireplumber)";
      return false;
    }
  }
  // The machine's configuration with a null sink of ours beside its timers
  // (mono: a stereo sink's monitor, taken as mono, sums the two sides);
  // WirePlumber's without the monitors of cards, cameras and Bluetooth, and
  // without the portal (which wants a session bus).
  const std::string conf = dir_ + "/config";
  fs::create_directories(conf + "/pipewire/pipewire.conf.d");
  fs::create_directories(conf + "/wireplumber/main.lua.d");
  // A file in pipewire.conf.d adds to the main configuration and does not replace it, so the
  // daemon keeps its usual modules. Env points XDG_CONFIG_HOME at this config directory, which is
  // how both daemons find their files.
  std::ofstream(conf + "/pipewire/pipewire.conf.d/w31test.conf") << "context.objects = [\n"
                                                                    "  { factory = adapter\n"
                                                                    "    args = {\n"
                                                                    "      factory.name = support.null-audio-sink\n"
                                                                    "      node.name = \""
                                                                 << kSink
                                                                 << "\"\n"
                                                                    "      node.description = \"w31 test sink\"\n"
                                                                    "      media.class = Audio/Sink\n"
                                                                    "      object.linger = true\n"
                                                                    "      audio.position = [ MONO ]\n"
                                                                    "      priority.driver = 2000\n"
                                                                    "      priority.session = 2000\n"
                                                                    "    }\n"
                                                                    "  }\n"
                                                                    "]\n";
  std::ofstream(conf + "/wireplumber/wireplumber.conf")
      << "context.properties = { log.level = 2 wireplumber.script-engine = lua-scripting }\n"
         "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support "
         "}\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-client-device }\n"
         "  { name = libpipewire-module-adapter }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-session-manager }\n"
         "]\n"
         "wireplumber.components = [\n"
         "  { name = libwireplumber-module-lua-scripting, type = module }\n"
         "  { name = main.lua, type = config/lua }\n"
         "  { name = policy.lua, type = config/lua }\n"
         "]\n";
  // The scripts that would start the monitors call these functions, so empty ones turn the
  // monitors off. Fragments run in the order of their names, and 89 has to stay below the number
  // of the fragment that makes the calls.
  std::ofstream(conf + "/wireplumber/main.lua.d/89-w31test.lua")
      << "alsa_monitor.enable = function() end\n"
         "v4l2_monitor.enable = function() end\n"
         "libcamera_monitor.enable = function() end\n"
         "default_access.properties[\"enable-flatpak-portal\"] = false\n";
  if (kind_ == ServerKind::kPipeWirePulse) {
    // (In the machine's library directory: /usr/lib/<its triplet>/.)
    bool found = false;
    std::error_code ec;
    // Each directory under /usr/lib is tried, as in /usr/lib/x86_64-linux-gnu/pipewire-0.3/. With
    // ec passed, a /usr/lib that cannot be opened gives an empty range, which leaves found false.
    for (const auto& d : fs::directory_iterator("/usr/lib", ec))
      found = found || fs::exists(d.path() / "pipewire-0.3/libpipewire-module-protocol-pulse.so", ec);
    if (!found) {
      *whyNot = "no PipeWire module for the PulseAudio protocol here (Debian package libpipewire-0.3-modules)";
      return false;
    }
    // unix:native makes the module listen at pulse/native in the runtime directory, the path Env
    // gives in PULSE_SERVER.
    std::ofstream(conf + "/pipewire/pipewire.conf.d/w31test-pulse.conf")
        << "context.modules = [\n"
           "  { name = libpipewire-module-protocol-pulse args = { server.address = [ \"unix:native\" ] } }\n"
           "]\n";
  }
#if defined(__SANITIZE_THREAD__)
  // libpulse as for PulseAudio (see there); SDL's PipeWire driver takes
  // its own lock and PipeWire's in both orders as it starts. (A
  // called_from_lib for libpipewire matches two loaded libraries, which
  // ends the program.)
  std::ofstream(dir_ + "/tsan-sound.supp")
      << (kind_ == ServerKind::kPipeWirePulse
              ? "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\nrace:libpulse\n"
              : "race:libpipewire\ndeadlock:pw_thread_loop_lock\ndeadlock:libSDL2\n");
#endif
  auto spawnLogged = [&](const std::string& program, const std::string& log) {
    // The first word after the script becomes $0, here the log's path, and the rest become "$@",
    // the command. Standard error goes to the log as well, which Child alone would not capture.
    // exec leaves no shell in between: the Child's pid ends up as the daemon's, so signals reach
    // the daemon.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", dir_ + "/" + log, "/usr/bin/env"};
    for (const std::string& e : Env()) argv.push_back(e);
    argv.push_back("/usr/bin/" + program);
    return std::make_unique<Child>(argv);
  };
  server_ = spawnLogged("pipewire", "server.log");
  if (!WaitFor([&] { return fs::exists(dir_ + "/run/pipewire-0"); }, 10000)) {
    *whyNot = "the PipeWire server did not start: " + Log();
    return false;
  }
  session_ = spawnLogged("wireplumber", "session.log");
  return true;
}

SoundServer::~SoundServer() {
  if (stopped_ && server_) server_->Kill(SIGCONT);
  StopRecording();
  // Clients go before the server: keeper, session manager, then the daemon. Wait gives -1 on
  // timeout, and after SIGKILL reset() runs Child's destructor, which reaps the process.
  for (auto* c : {&keeper_, &session_, &server_}) {
    if (!*c) continue;
    (*c)->Kill(SIGTERM);
    if ((*c)->Wait(5000) < 0) (*c)->Kill(SIGKILL);
    c->reset();
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> SoundServer::Env() const {
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_};
  // A kPipeWirePulse client gets both sets: the PipeWire variables, and PULSE_SERVER with SDL's
  // pulseaudio driver. Spawn and spawnLogged use this list too, so a change here also reaches the
  // daemons and the recorders.
  if (OnPipeWire(kind_)) {
    // (No session bus: a socket that is not there.)
    env.insert(env.end(), {"XDG_CONFIG_HOME=" + dir_ + "/config", "PIPEWIRE_REMOTE=pipewire-0",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"});
    if (kind_ == ServerKind::kPipeWirePulse)
      env.insert(env.end(), {"PULSE_SERVER=unix:" + dir_ + "/run/pulse/native", "SDL_AUDIODRIVER=pulseaudio"});
    else
      env.push_back("SDL_AUDIODRIVER=pipewire");
  } else {
    env.insert(env.end(), {"PULSE_SERVER=unix:" + dir_ + "/run/pulse/native", "SDL_AUDIODRIVER=pulseaudio"});
  }
#if defined(__SANITIZE_THREAD__)
  // (TSan sleeps a second at exit by default: the tests time the runs.) A
  // client that gives up on a frozen PipeWire leaves SDL's audio thread
  // blocked in the server's library, where it cannot be joined: the process
  // ends with it, which TSan would report as a leaked thread.
  env.push_back("TSAN_OPTIONS=halt_on_error=1 atexit_sleep_ms=0 suppressions=" + dir_ + "/tsan-sound.supp" +
                (kind_ == ServerKind::kPipeWire ? " report_thread_leaks=0" : ""));
#endif
  return env;
}

bool SoundServer::WaitForSound(int timeout_ms) {
  // The keeper's recording of the monitor, from where it stands now.
  const std::string kept = dir_ + "/keeper.raw";
  // Sound from before the call does not count, as reading begins at the present end of the file.
  // from advances with each poll, so later ones read only what was added.
  uintmax_t from = SizeOf(kept);
  return WaitFor(
      [&] {
        std::ifstream f(kept, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(from));
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        from += bytes.size();
        for (char c : bytes)
          if (std::abs(static_cast<uint8_t>(c) - 128) > 20) return true;
        return false;
      },
      timeout_ms);
}

// The signal goes to the server alone; under PipeWire the session manager runs on. After SIGKILL
// server_ stays set, and the destructor's Wait then reaps the process.
void SoundServer::Signal(int sig) {
  if (!server_) return;
  server_->Kill(sig);
  if (sig == SIGSTOP) stopped_ = true;
  if (sig == SIGCONT) stopped_ = false;
}

// argv must not be empty, and argv[0] is a bare name. Going through env overrides inherited
// variables, where Child's own env argument would append duplicates after them.
std::unique_ptr<Child> SoundServer::Spawn(const std::vector<std::string>& argv) const {
  std::vector<std::string> all{"/usr/bin/env"};
  for (const std::string& e : Env()) all.push_back(e);
  all.push_back("/usr/bin/" + argv[0]);
  all.insert(all.end(), argv.begin() + 1, argv.end());
  return std::make_unique<Child>(all);
}

std::unique_ptr<Child> SoundServer::Record(const std::string& path, int rate, bool raw) const {
  // pw-record is pointed at the sink itself, and stream.capture.sink makes it take what the sink
  // plays; parec names the monitor source instead. raw has no effect in this branch.
  if (OnPipeWire(kind_))  // (a raw file: a WAV whose header is skipped by the reader)
    return Spawn({"pw-record", "--target", kSink, "-P", "{ stream.capture.sink = true }", "--format", "u8",
                  "--channels", "1", "--rate", std::to_string(rate), "--latency", "20ms", path});
  std::vector<std::string> argv{"parec",
                                "-d",
                                std::string(kSink) + ".monitor",
                                "--format=u8",
                                "--channels=1",
                                "--rate=" + std::to_string(rate),
                                "--latency-msec=20"};
  argv.push_back(raw ? "--raw" : "--file-format=wav");
  argv.push_back(path);
  return Spawn(argv);
}

bool SoundServer::StartRecording(const std::string& wavPath, int rate) {
  StopRecording();
  std::remove(wavPath.c_str());
  recorder_ = Record(wavPath, rate, false);
  // Past its header: samples flow.
  if (WaitFor([&] { return SizeOf(wavPath) > 44; }, 5000)) return true;
  StopRecording();
  return false;
}

void SoundServer::StopRecording() {
  if (!recorder_) return;
  recorder_->Kill(SIGINT);  // parec and pw-record complete the file's header on SIGINT
  if (recorder_->Wait(5000) < 0) recorder_->Kill(SIGKILL);
  recorder_.reset();
}

bool SoundServer::WaitForStreams(size_t n, int timeout_ms) {
  // Ids gather over the polls, so streams that ended still count: two short ones, one after the
  // other, satisfy n = 2. Only playback streams are looked for, which leaves out the keeper.
  std::set<std::string> seen;  // the streams' ids
  return WaitFor(
      [&] {
        if (OnPipeWire(kind_)) {  // "\tid 45, type PipeWire:Interface:Node/3" and its properties
          auto list = Spawn({"pw-cli", "ls", "Node"});
          const std::string said = list->ReadAll(2000);
          list->Wait(2000);
          // Splits the listing into nodes, each running from one "\tid " to the next; after the
          // last one next is npos, which ends the loop.
          for (size_t at = said.find("\tid "); at != std::string::npos;) {
            const size_t next = said.find("\tid ", at + 1);
            const std::string node = said.substr(at, next == std::string::npos ? std::string::npos : next - at);
            // "\tid " is 4 characters long. In "\tid 45, type" the comma is at index 6, so
            // substr(4, 2) gives "45".
            if (node.find("Stream/Output/Audio") != std::string::npos) seen.insert(node.substr(4, node.find(',') - 4));
            at = next;
          }
        } else {  // "index sink client ..." a line
          auto list = Spawn({"pactl", "list", "short", "sink-inputs"});
          const std::string said = list->ReadAll(2000);
          list->Wait(2000);
          for (size_t at = 0; at < said.size();) {
            const size_t end = said.find('\n', at);
            const std::string line = said.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty()) seen.insert(line.substr(0, line.find('\t')));
            at = end == std::string::npos ? said.size() : end + 1;
          }
        }
        return seen.size() >= n;
      },
      timeout_ms);
}

// Once the keeper is gone keeper.raw no longer grows, so WaitForSound can only time out after
// this.
void SoundServer::StopKeeper() {
  if (!keeper_) return;
  keeper_->Kill(SIGTERM);
  if (keeper_->Wait(5000) < 0) keeper_->Kill(SIGKILL);
  keeper_.reset();
}

// PulseAudio has no session.log here; a file that cannot be opened simply adds nothing.
std::string SoundServer::Log() const {
  std::string all;
  for (const char* log : {"/server.log", "/session.log"}) {
    std::ifstream f(dir_ + log);
    all.append((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return all;
}

// kPipeWirePulse clients use the PulseAudio protocol, so they are expected to say "went away" like
// those of PulseAudio. SIGTERM's status is 128 + 15 = 143, and its limit stays at 1 s for a
// sanitized client too.
std::vector<LostServer> LostServerCases(ServerKind kind, bool sanitized) {
  const double within = sanitized ? 4.0 : 3.0;
  // (SDL's PipeWire driver says nothing of a server gone: it just stops
  // asking for samples, as under a stopped one.)
  return {
      {"server killed", SIGKILL, 0, 1, kind == ServerKind::kPipeWire ? "has taken no samples for" : "went away",
       within},
      {"server stopped as the sound starts", SIGSTOP, 0, 1, "has taken no samples for", within, true},
      {"server stopped", SIGSTOP, 0, 1, "has taken no samples for", within},
      {"SIGTERM with the server stopped", SIGSTOP, SIGTERM, 128 + SIGTERM, nullptr, 1.0},
  };
}

void ExpectLostServerEnd(SoundServer& server, const std::vector<std::string>& argv, const LostServer& c,
                         const std::string& program) {
  testing_support::Child client(argv);
  // An early case acts once the server lists a stream and does not wait for sound; the others wait
  // until samples reach the sink. A failed ASSERT returns from here, and client's destructor then
  // kills the process.
  if (!c.early) {
    ASSERT_TRUE(server.WaitForSound(10000)) << "the client's sound never reached the sink";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    ASSERT_TRUE(server.WaitForStreams(1, 10000)) << "the client's stream never reached the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past its open
  }
  server.Signal(c.server);
  if (c.client) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Kill(c.client);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // 15 s is far above the limits in the cases, so a slow client is still reported with its status
  // and time. Its output waits in the pipe meanwhile, which has ample room for one line.
  const int status = client.Wait(15000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status < 0) client.Kill(SIGKILL);
  const std::string said = client.ReadAll(2000);
  EXPECT_EQ(status, c.status) << said;
  EXPECT_LT(took, c.within) << said;
  if (c.reason) {
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind(program + ": the sound card '", 0), 0u) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  } else {
    // A signal's end is no error: its one line says what was done.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind(program + ": stopped by SIG", 0), 0u) << said;
  }
  std::printf("%s: exit %d after %.2f s: %s", c.what, status, took, said.empty() ? "\n" : said.c_str());
}

}  // namespace testing_support
