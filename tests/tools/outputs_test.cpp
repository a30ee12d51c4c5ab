// Every output of every program, refused: a FIFO whose reader leaves while
// the program is writing to it, a device that takes nothing (a node of the
// full device's numbers, made in the test's own directory), and a standard
// output that was closed before the program started. Each is one line on
// standard error naming the output, exit status 1, and the other outputs
// are finished all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rgaugelog.h"
#include "support/process.h"
#include "support/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ScratchDir;

// Where the program's standard output goes.
enum class Stdout { kFile, kFifo, kClosed };

// A program started with its standard output as asked and its standard
// error in a file.
struct Started {
  pid_t pid = -1;
  std::string err;  // the file holding standard error
};

Started Start(std::vector<std::string> argv, Stdout out, const ScratchDir& dir, const std::string& fifo) {
  Started r;
  r.err = dir / "stderr.txt";
  argv[0] = testing_support::BuiltProgram(argv[0]);
  argv = testing_support::Runnable(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string outFile = dir / "stdout.txt";
  if (out == Stdout::kClosed)
    posix_spawn_file_actions_addclose(&fa, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out == Stdout::kFifo ? fifo.c_str() : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string in = dir / "stdin.txt";  // empty
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY | O_CREAT, 0644);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int e = ::posix_spawn(&r.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(e, 0) << "cannot start " << argv[0] << ": " << std::strerror(e);
  if (e) r.pid = -1;
  return r;
}

// The exit status, 128 + a signal's number, or -1 when it ran past 60 s
// (it is killed then).
int Wait(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether process pid holds path open.
bool Holds(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    if (fs::read_symlink(e.path(), ignored) == path) return true;
  }
  return false;
}

// The lines of a file.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// A log and a timeline for rungauge-report to read.
void WriteReportInputs(const ScratchDir& dir) {
  std::ofstream(dir / "in.log", std::ios::binary)
      << "Run Gauge Log [in.log]:\r\n\r\nProfile Tick Granularity = 1ms\r\n\r\n"
         "Profile Duration = 1.00 seconds [1000 ticks]\r\n\r\nProfile Histogram:\r\n\r\n"
         "#00        Root Node [010%]: XXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
         "#01            Frame [040%]: "
         "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
         "\r\n\r\n";
  std::ofstream(dir / "in.csv") << "seconds,Frame,Idle\n1.00,40.0,60.0\n2.00,50.0,50.0\n";
}

// What must be whole after the run besides the refused output.
void ExpectLogWhole(const std::string& path) {
  rgaugelog::Log log;
  std::string error;
  EXPECT_TRUE(rgaugelog::ReadFile(path, &log, &error)) << "the profile log is not whole: " << error;
}

// A WAV whose header tells the size of what follows it.
void ExpectWavTrue(const std::string& path) {
  const std::string w = testing_support::ReadFile(path);
  ASSERT_GE(w.size(), 44u) << path;
  uint32_t riff = 0, data = 0;
  std::memcpy(&riff, w.data() + 4, 4);
  std::memcpy(&data, w.data() + 40, 4);
  EXPECT_EQ(w.compare(0, 4, "RIFF"), 0) << path;
  EXPECT_EQ(uint64_t{data} + data % 2, w.size() - 44) << path << ": the data chunk's size is not what it holds";
  EXPECT_EQ(uint64_t{riff}, w.size() - 8) << path << ": the RIFF size is not the file's";
}

// ---------------------------------------------------------------- a FIFO whose reader leaves

struct FifoCase {
  const char* name;
  std::vector<std::string> argv;        // "FIFO" stands for the FIFO's path, "DIR/x" for a file in the directory
  bool onStdout;                        // the FIFO is the program's standard output
  std::string says;                     // what the one line names ("FIFO": its path)
  std::vector<std::string> logs, wavs;  // the other outputs, finished whole
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class FifoReaderLeaves : public ::testing::TestWithParam<FifoCase> {};

// The FIFO's one reader is the test, which has filled it and never reads:
// the program's first write waits, and fails with EPIPE when the test lets
// go of the FIFO, once it sees the program hold it open.
TEST_P(FifoReaderLeaves, OneLineNamingTheOutputTheOthersFinishedExit1) {
  // qemu-user takes the SIGPIPE that comes with a blocked write's EPIPE as
  // an interruption and starts the write again, so under the emulator the
  // program waits for good (a reader that leaves before the write is fine
  // there; the waiting write is what this test makes).
  if (testing_support::Emulated())
    GTEST_SKIP() << "a blocked write that a reader's leaving ends never returns under qemu-user";
  const FifoCase& c = GetParam();
  ScratchDir dir("outputs_fifo_");
  ASSERT_FALSE(dir.path.empty());
  WriteReportInputs(dir);
  const std::string fifo = dir / "ff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Read and written by the test: the program's open never waits for a
  // reader, and the test's writes fill the pipe.
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  (void)::fcntl(held, F_SETPIPE_SZ, 4096);  // less to fill; the smallest size may be refused
  const std::string fill(4096, 'x');
  while (::write(held, fill.data(), fill.size()) > 0) {}
  ASSERT_EQ(errno, EAGAIN) << "the FIFO could not be filled: " << std::strerror(errno);

  std::vector<std::string> argv;
  for (const std::string& a : c.argv)
    argv.push_back(a == "FIFO" ? fifo : a.rfind("DIR/", 0) == 0 ? dir / a.substr(4) : a);
  const Started run = Start(argv, c.onStdout ? Stdout::kFifo : Stdout::kFile, dir, fifo);
  ASSERT_GT(run.pid, 0);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!Holds(run.pid, fifo) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool opened = Holds(run.pid, fifo);
  ::close(held);  // the reader leaves
  const int status = Wait(run.pid);
  ASSERT_TRUE(opened) << c.argv[0] << " never opened the FIFO";

  const std::vector<std::string> err = Lines(run.err);
  EXPECT_EQ(status, 1) << "141 is death by SIGPIPE";
  ASSERT_EQ(err.size(), 1u) << testing_support::ReadFile(run.err);
  EXPECT_EQ(err[0].rfind(c.argv[0] + ": ", 0), 0u) << err[0];
  std::string says = c.says;
  if (const size_t at = says.find("FIFO"); at != std::string::npos) says.replace(at, 4, fifo);
  EXPECT_NE(err[0].find(says + ": Broken pipe"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("Broken pipe"), std::string::npos) << err[0];
  for (const std::string& l : c.logs) ExpectLogWhole(dir / l);
  for (const std::string& w : c.wavs) ExpectWavTrue(dir / w);
}

const std::vector<std::string> kHost = {"w31-host", "--headless", "--seconds", "1"};
std::vector<std::string> Host(std::vector<std::string> more) {
  std::vector<std::string> a = kHost;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    EveryOutput, FifoReaderLeaves,
    ::testing::Values(
        FifoCase{
            "HostSound", Host({"--out", "FIFO", "--log", "DIR/hl.log"}), false, "cannot write FIFO", {"hl.log"}, {}},
        FifoCase{"HostLog", Host({"--out", "DIR/a.wav", "--log", "FIFO"}), false, "profile log FIFO", {}, {"a.wav"}},
        FifoCase{"HostTimeline",
                 Host({"--out", "DIR/a.wav", "--log", "DIR/hl.log", "--timeline", "FIFO"}),
                 false,
                 "timeline FIFO",
                 {"hl.log"},
                 {"a.wav"}},
        FifoCase{"HostStandardOutput",
                 Host({"--out", "DIR/a.wav", "--log", "DIR/hl.log"}),
                 true,
                 "standard output",
                 {"hl.log"},
                 {"a.wav"}},
        FifoCase{"PlayerFile",
                 {"twinmix-play", "-q", "--seconds", "2", "--out", "FIFO", "silence", "silence"},
                 false,
                 "cannot write FIFO",
                 {},
                 {}},
        FifoCase{"PlayerStandardOutput",
                 {"twinmix-play", "-q", "--seconds", "2", "--out", "-", "silence", "silence"},
                 true,
                 "standard output",
                 {},
                 {}},
        FifoCase{"DemoLog", {"rungauge-demo", "--seconds", "0.3", "--log", "FIFO"}, false, "log to FIFO", {}, {}},
        FifoCase{"DemoStandardOutput",
                 {"rungauge-demo", "--seconds", "0.3", "--log", "DIR/rg.log"},
                 true,
                 "standard output",
                 {"rg.log"},
                 {}},
        FifoCase{"ReportChart", {"rungauge-report", "DIR/in.log", "-o", "FIFO"}, false, "cannot write FIFO", {}, {}},
        FifoCase{"ReportTimelineChart",
                 {"rungauge-report", "--timeline", "DIR/in.csv", "-o", "FIFO"},
                 false,
                 "cannot write FIFO",
                 {},
                 {}},
        FifoCase{"ReportTable", {"rungauge-report", "DIR/in.log", "--text"}, true, "standard output", {}, {}},
        FifoCase{"SelfCheck", {"w31-selfcheck"}, true, "standard output", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a device that refuses the log

struct DeviceCase {
  const char* name;
  std::vector<std::string> argv;  // "DEV": the device, "DIR/x": a file in the directory
  std::vector<std::string> wavs;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class LogToRefusingDevice : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(LogToRefusingDevice, OneLineNamingTheLogExit1) {
  const DeviceCase& c = GetParam();
  ScratchDir dir("outputs_device_");
  ASSERT_FALSE(dir.path.empty());
  // The full device's numbers: every write fails with ENOSPC.
  const std::string dev = testing_support::DeviceNodeIn(dir.path, "full", 1, 7);
  if (dev.empty()) GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  std::vector<std::string> argv;
  for (const std::string& a : c.argv)
    argv.push_back(a == "DEV" ? dev : a.rfind("DIR/", 0) == 0 ? dir / a.substr(4) : a);
  const Started run = Start(argv, Stdout::kFile, dir, "");
  ASSERT_GT(run.pid, 0);
  const int status = Wait(run.pid);
  const std::vector<std::string> err = Lines(run.err);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(err.size(), 1u) << testing_support::ReadFile(run.err);
  EXPECT_NE(err[0].find(dev + ": No space left on device"), std::string::npos) << err[0];
  EXPECT_EQ(testing_support::ReadFile(dir / "stdout.txt").find("written to " + dev), std::string::npos)
      << "said to be written";
  for (const std::string& w : c.wavs) ExpectWavTrue(dir / w);
}

INSTANTIATE_TEST_SUITE_P(Programs, LogToRefusingDevice,
                         ::testing::Values(DeviceCase{"Host", Host({"--out", "DIR/a.wav", "--log", "DEV"}), {"a.wav"}},
                                           DeviceCase{
                                               "Demo", {"rungauge-demo", "--seconds", "0.3", "--log", "DEV"}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a closed standard output

struct ClosedCase {
  const char* name;
  std::vector<std::string> argv;
  const char* what;  // what the line says has nowhere to go
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardOutput : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStandardOutput, AResultWrittenThereIsOneLineAndExit1) {
  const ClosedCase& c = GetParam();
  ScratchDir dir("outputs_closed_");
  ASSERT_FALSE(dir.path.empty());
  WriteReportInputs(dir);
  std::vector<std::string> argv;
  for (const std::string& a : c.argv) argv.push_back(a.rfind("DIR/", 0) == 0 ? dir / a.substr(4) : a);
  const Started run = Start(argv, Stdout::kClosed, dir, "");
  ASSERT_GT(run.pid, 0);
  const int status = Wait(run.pid);
  const std::vector<std::string> err = Lines(run.err);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(err.size(), 1u) << testing_support::ReadFile(run.err);
  EXPECT_EQ(err[0], c.argv[0] + ": standard output is closed: nowhere to write " + c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ClosedStandardOutput,
    ::testing::Values(ClosedCase{"PlayerWav",
                                 {"twinmix-play", "--seconds", "0.5", "--out", "-", "silence", "silence"},
                                 "the WAV (--out -)"},
                      ClosedCase{"ReportTable", {"rungauge-report", "DIR/in.log", "--text"}, "the table (--text)"},
                      ClosedCase{"SelfCheck", {"w31-selfcheck"}, "the check's report"},
                      ClosedCase{"Help", {"w31-host", "--help"}, "the help"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
