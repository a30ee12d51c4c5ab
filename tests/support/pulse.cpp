/*
 * Runs a private PulseAudio daemon under a fresh directory in /tmp and tests sound clients against
 * it. Start brings up the daemon, then a keeper that records the sink's monitor into keeper.raw;
 * WaitForSound watches that file grow, and StartRecording adds a second reader that writes a WAV
 * file. Helpers go through Spawn, which puts Env() in front of the command so that they reach this
 * daemon and not the machine's. ExpectLostServerEnd ties it together: it waits for a client's
 * sound, signals the daemon and judges how the client ends.
 */
#include "support/pulse.h"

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
#include <thread>

#include "support/process.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using testing_support::Child;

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

// A missing file counts as 0 bytes, so a poller can start before the recorder has created it. On
// an error file_size gives the largest uintmax_t, which would pass a test for "> 0".
uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::Start(std::string* whyNot) {
  for (const char* tool : {"/usr/bin/pulseaudio", "/usr/bin/pactl", "/usr/bin/parec"}) {
    if (::access(tool, X_OK) != 0) {
      *whyNot = std::string("no ") + tool + " here (Debian packages pulseaudio and pulseaudio-utils)";
      return nullptr;
    }
  }
  std::unique_ptr<PulseServer> p(new PulseServer);
  char tmpl[] = "/tmp/w31-pulse-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array. Once dir_ is
  // set, an early return destroys p, which ends what was started and removes the directory.
  if (!::mkdtemp(tmpl)) {
    *whyNot = "cannot make a directory for the sound server";
    return nullptr;
  }
  p->dir_ = tmpl;
  ::mkdir((p->dir_ + "/run").c_str(), 0700);
#if defined(__SANITIZE_THREAD__)
  // libpulse is not built for the thread sanitizer, which then takes the
  // shared-memory hand-offs between its own threads for races.
  std::ofstream(p->dir_ + "/tsan-pulse.supp") << "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\nrace:libpulse\n";
#endif
  p->server_ = p->Spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                         std::string("--load=module-null-sink sink_name=") + kSink,
                         "--load=module-native-protocol-unix", "--log-target=file:" + p->dir_ + "/pa.log"});
  const std::string socket = p->dir_ + "/run/pulse/native";
  const bool up = WaitFor(
      [&] {
        // The socket test comes first to spare a pactl process at each poll while the daemon is
        // still starting. A socket alone is not enough: pactl's exit status 0 shows that the
        // daemon answers.
        if (!fs::exists(socket)) return false;
        auto info = p->Spawn({"pactl", "info"});
        info->ReadAll(2000);
        return info->Wait(2000) == 0;
      },
      10000);
  if (!up) {
    *whyNot = "the PulseAudio server did not start: " + p->Log();
    return nullptr;
  }
  auto def = p->Spawn({"pactl", "set-default-sink", kSink});
  def->ReadAll(2000);
  def->Wait(2000);
  // The keeper: a reader of the monitor that asks for 20 ms. Once its first
  // bytes come, the sink has taken that latency.
  const std::string kept = p->dir_ + "/keeper.raw";
  p->keeper_ = p->Spawn({"parec", "-d", std::string(kSink) + ".monitor", "--raw", "--format=u8", "--channels=1",
                         "--rate=8000", "--latency-msec=20", kept});
  if (!WaitFor([&] { return SizeOf(kept) > 0; }, 5000)) {
    *whyNot = "the PulseAudio server's sink does not run: " + p->Log();
    return nullptr;
  }
  return p;
}

PulseServer::~PulseServer() {
  // A stopped process keeps SIGTERM pending until it is continued, so without this SIGCONT the
  // wait below would run its full 5 s and end in SIGKILL. The readers go before the server they
  // are connected to, and the directory last, as they write into it.
  if (stopped_ && server_) server_->Kill(SIGCONT);
  StopRecording();
  for (auto* c : {&keeper_, &server_}) {
    if (!*c) continue;
    (*c)->Kill(SIGTERM);
    if ((*c)->Wait(5000) < 0) (*c)->Kill(SIGKILL);
    c->reset();
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> PulseServer::Env() const {
  return {"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_, "PULSE_SERVER=unix:" + dir_ + "/run/pulse/native",
          "SDL_AUDIODRIVER=pulseaudio",
#if defined(__SANITIZE_THREAD__)
          // (TSan sleeps a second at exit by default: the tests time the runs.)
          "TSAN_OPTIONS=halt_on_error=1 atexit_sleep_ms=0 suppressions=" + dir_ + "/tsan-pulse.supp",
#endif
  };
}

bool PulseServer::WaitForSound(int timeout_ms) {
  // The keeper's recording of the monitor, from where it stands now.
  const std::string kept = dir_ + "/keeper.raw";
  // from is captured by reference and moves on with each poll, so a byte is examined once.
  uintmax_t from = SizeOf(kept);
  return WaitFor(
      [&] {
        std::ifstream f(kept, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(from));
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        from += bytes.size();
        // Silence is 128 in unsigned 8-bit samples: 148 is 20 away and still quiet, 149 counts as
        // sound. The cast matters where char is signed, as silence would read as -128 there, 256
        // away.
        for (char c : bytes)
          if (std::abs(static_cast<uint8_t>(c) - 128) > 20) return true;
        return false;
      },
      timeout_ms);
}

void PulseServer::Signal(int sig) {
  if (!server_) return;
  server_->Kill(sig);
  if (sig == SIGSTOP) stopped_ = true;
  if (sig == SIGCONT) stopped_ = false;
}

// env replaces itself with the tool, so the Child's pid is the tool's own and Kill reaches it.
std::unique_ptr<Child> PulseServer::Spawn(const std::vector<std::string>& argv) const {
  std::vector<std::string> all{"/usr/bin/env"};
  for (const std::string& e : Env()) all.push_back(e);
  all.push_back("/usr/bin/" + argv[0]);
  all.insert(all.end(), argv.begin() + 1, argv.end());
  return std::make_unique<Child>(all);
}

bool PulseServer::StartRecording(const std::string& wavPath, int rate) {
  StopRecording();
  // A file left from an earlier recording would satisfy the size test below before parec wrote a
  // byte.
  std::remove(wavPath.c_str());
  recorder_ = Spawn({"parec", "-d", std::string(kSink) + ".monitor", "--format=u8", "--channels=1",
                     "--rate=" + std::to_string(rate), "--file-format=wav", "--latency-msec=20", wavPath});
  // Past its header: samples flow.
  if (WaitFor([&] { return SizeOf(wavPath) > 44; }, 5000)) return true;
  StopRecording();
  return false;
}

void PulseServer::StopRecording() {
  if (!recorder_) return;
  recorder_->Kill(SIGINT);  // parec completes the file's header on SIGINT
  if (recorder_->Wait(5000) < 0) recorder_->Kill(SIGKILL);
  recorder_.reset();
}

std::string PulseServer::Log() const {
  std::ifstream f(dir_ + "/pa.log");
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<LostServer> LostServerCases(bool sanitized) {
  return {
      {"server killed", SIGKILL, 0, 1, "went away", sanitized ? 4.0 : 3.0},
      {"server stopped", SIGSTOP, 0, 1, "has taken no samples for", sanitized ? 4.0 : 3.0},
      {"SIGTERM with the server stopped", SIGSTOP, SIGTERM, 128 + SIGTERM, nullptr, 1.0},
  };
}

void ExpectLostServerEnd(PulseServer& pulse, const std::vector<std::string>& argv, const LostServer& c,
                         const std::string& program) {
  testing_support::Child client(argv);
  ASSERT_TRUE(pulse.WaitForSound(10000)) << "the client's sound never reached the sink";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pulse.Signal(c.server);
  if (c.client) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Kill(c.client);
  }
  // The clock starts after the last signal, so the pauses above do not count against c.within.
  const auto t0 = std::chrono::steady_clock::now();
  const int status = client.Wait(15000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A client that outlasted the wait must die first, or ReadAll would sit out its timeout for an
  // end of file.
  if (status < 0) client.Kill(SIGKILL);
  const std::string said = client.ReadAll(2000);
  EXPECT_EQ(status, c.status) << said;
  EXPECT_LT(took, c.within) << said;
  if (c.reason) {
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(said.rfind(program + ": the sound card '", 0), 0u) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  } else {
    // A signal's end is no error: its one line says what was done.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind(program + ": stopped by SIG", 0), 0u) << said;
  }
  std::printf("%s: exit %d after %.2f s: %s", c.what, status, took, said.empty() ? "\n" : said.c_str());
}

}  // namespace testsupport
