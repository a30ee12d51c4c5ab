// One command-line convention, every program, in one table: "-" for a
// standard stream, -q and -v, the progress line on a terminal only, one
// decimal --seconds range, one last line after a signal, one wording for a
// directory given as a file, and nothing made before the command line is
// accepted. Each run has an empty directory of its own as its current
// directory, HOME and TMPDIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ScratchDir;

// What one program does for each rule. In argv, "LOG" stands for a profile
// log and "DIR" for a directory, both made in the run's directory.
struct Program {
  const char* name;
  std::vector<std::string> run;       // a short run that writes into its directory
  std::vector<std::string> toStdout;  // its result to "-" (reading "-" too where it reads a file)
  const char* stdoutStarts;
  std::vector<std::string> stdoutMade;    // what that run makes in its directory besides
  std::vector<std::string> bothOnStdout;  // two outputs given "-"; empty: it has one output
  const char* bothLine;
  std::vector<std::string> longRun;    // over a second; empty: no run of it lasts one
  const char* ready;                   // a file the long run has made once its signals are caught
  bool seconds;                        // takes --seconds
  std::vector<std::string> directory;  // a directory where a file is wanted; empty: it takes no file
  const char* directoryLine;
  const char* stopDone;  // what the line after SIGINT says was done (a regular expression)
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const std::vector<Program>& Programs() {
  static const std::vector<Program> table = {
      {"twinmix-play",
       {"--seconds", "0.2", "--out", "a.wav", "silence", "silence"},
       {"--seconds", "0.2", "--out", "-", "silence", "silence"},
       "RIFF",
       {},
       {},
       "",
       {"--realtime", "--seconds", "1.6", "--out", "long.wav", "silence", "silence"},
       "long.wav",
       true,
       {"--seconds", "1", "--out", "a.wav", "DIR", "silence"},
       "twinmix-play: DIR is a directory, not a file",
       "[0-9]+\\.[0-9]{2} s written to long\\.wav"},
      {"w31-host",
       {"--headless", "--seconds", "0.2", "--out", "a.wav"},
       {"--headless", "--seconds", "0.2", "--out", "-"},
       "RIFF",
       {"w31-host.log"},
       {"--headless", "--seconds", "0.2", "--out", "-", "--log", "-"},
       "w31-host: --log - and --out - both write to standard output",
       {"--headless", "--seconds", "1.6", "--out", "long.wav"},
       "long.wav",
       true,
       {"--headless", "--seconds", "1", "--log", "DIR"},
       "w31-host: --log DIR is a directory, not a file",
       "profile log written to w31-host\\.log, [0-9]+\\.[0-9]{2} s of sound to long\\.wav"},
      {"rungauge-demo",
       {"--seconds", "0.2", "--log", "a.log"},
       {"--seconds", "0.2", "--log", "-"},
       "Run Gauge Log [standard output]:\r\n",
       {},
       {},
       "",
       {"--seconds", "1.6", "--log", "long.log"},
       "long.log",
       true,
       {"--seconds", "1", "--log", "DIR"},
       "rungauge-demo: --log DIR is a directory, not a file",
       "log written to long\\.log"},
      {"rungauge-report",
       {"LOG", "-o", "a.svg"},
       {"-", "-o", "-"},
       "<?xml",
       {},
       {},
       "",
       {},
       nullptr,
       false,
       {"DIR", "-o", "a.svg"},
       "rungauge-report: DIR is a directory, not a file",
       "nothing written"},
      {"w31-selfcheck",
       {},
       {},
       "w31 platform self-check\n",
       {},
       {},
       "",
       {},
       nullptr,
       false,
       {},
       "",
       "the check finished, its report not all written"},
  };
  return table;
}

const char kLog[] =
    "Run Gauge Log [in.log]:\r\n\r\nProfile Tick Granularity = 1ms\r\n\r\n"
    "Profile Duration = 1.00 seconds [1000 ticks]\r\n\r\nProfile Histogram:\r\n\r\n"
    "#00        Root Node [010%]: XXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
    "#01            Frame [040%]: "
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
    "\r\n\r\n";

// Where a started program's standard streams go.
struct Streams {
  int in = -1;              // descriptor for standard input; -1: an empty file
  int out = -1;             // descriptor for standard output; -1: a file
  std::string errTerminal;  // a terminal's path for standard error; empty: a file
};

// One program started: its own directory, the program started there, what it said.
class Started {
 public:
  Started(const Program& p, std::vector<std::string> args, const Streams& s = {}) : dir_("convention_test_") {
    fs::create_directory(dir_ / "tmp");
    std::ofstream(dir_ / "LOG", std::ios::binary) << kLog;
    fs::create_directory(dir_ / "DIR");
    before_ = Listing();
    std::vector<std::string> argv{testing_support::BuiltProgram(p.name)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = testing_support::Runnable(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path.c_str());
    const std::string in = dir_ / "tmp/stdin", out = dir_ / "tmp/stdout", err = dir_ / "tmp/stderr";
    if (s.in >= 0)
      posix_spawn_file_actions_adddup2(&fa, s.in, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY | O_CREAT, 0600);
    if (s.out >= 0)
      posix_spawn_file_actions_adddup2(&fa, s.out, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, s.errTerminal.empty() ? err.c_str() : s.errTerminal.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
    std::vector<std::string> env{"HOME=" + dir_.path, "TMPDIR=" + (dir_ / "tmp"), "LC_ALL=C"};
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) && v.rfind("TMPDIR=", 0) && v.rfind("LC_ALL=", 0) && v.rfind("DISPLAY=", 0) &&
          v.rfind("WAYLAND_DISPLAY=", 0))
        env.push_back(v);
    }
    std::vector<char*> a, e;
    for (std::string& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    for (std::string& x : env) e.push_back(x.data());
    e.push_back(nullptr);
    const int r = ::posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(r, 0) << "cannot start " << p.name << ": " << std::strerror(r);
    if (r) pid_ = -1;
  }
  ~Started() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Whether it has ended (then reaped), or -1 past 60 s (killed then).
  bool Ended() {
    if (pid_ < 0 || reaped_) return true;
    if (Clock::now() - started_ > std::chrono::seconds(60)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return false;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  // The exit status, 128 + a signal's number, or -1 past 60 s (killed then).
  int Wait() {
    if (reaped_) return status_;
    if (pid_ < 0) return -1;
    const auto until = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill(int sig) { ::kill(pid_, sig); }

  std::string Out() const { return testing_support::ReadFile(dir_ / "tmp/stdout"); }
  std::string Err() const { return testing_support::ReadFile(dir_ / "tmp/stderr"); }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // What the run made besides its streams.
  std::vector<std::string> Made() const {
    std::vector<std::string> now = Listing(), made;
    for (const std::string& f : now)
      if (std::find(before_.begin(), before_.end(), f) == before_.end()) made.push_back(f);
    return made;
  }

 private:
  std::vector<std::string> Listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path))
      if (e.path().parent_path() != dir_ / "tmp" || e.path().filename().string().rfind("std", 0) != 0)
        out.push_back(fs::relative(e.path(), dir_.path).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
  std::vector<std::string> before_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  Clock::time_point started_ = Clock::now();
};

std::vector<std::string> With(std::vector<std::string> args, std::initializer_list<const char*> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The whole of what a run wrote to a terminal's standard error: a pseudo
// terminal whose other side is read here until the program has ended.
std::string OnTerminal(const Program& p, const std::vector<std::string>& args, int* status) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo terminal: " << std::strerror(errno);
    return "";
  }
  Streams s;
  s.errTerminal = ::ptsname(master);
  Started r(p, args, s);
  std::string said;
  char buf[4096];
  // Read while it runs, so that it never waits on a full terminal.
  for (bool ended = false; !ended;) {
    ended = r.Ended();
    pollfd f{master, POLLIN, 0};
    while (::poll(&f, 1, ended ? 50 : 10) == 1 && (f.revents & POLLIN)) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
  }
  *status = r.Wait();
  ::close(master);
  return said;
}

class Convention : public testing::TestWithParam<Program> {};

// "-" is standard output for a result; where the program reads a file, "-"
// is standard input. Two outputs there are one line naming both.
TEST_P(Convention, ADashIsAStandardStream) {
  const Program& p = GetParam();
  Streams s;
  ScratchDir in("convention_in_");
  const std::string log = in / "in.log";
  std::ofstream(log, std::ios::binary) << kLog;
  s.in = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(s.in, 0);
  Started r(p, p.toStdout, s);
  EXPECT_EQ(r.Wait(), 0) << r.Err();
  const std::string out = r.Out();
  EXPECT_EQ(out.rfind(p.stdoutStarts, 0), 0u) << p.name << " wrote: " << out.substr(0, 80);
  EXPECT_EQ(r.Made(), p.stdoutMade) << "nothing left behind in " << p.name << "'s directory";
  ::close(s.in);
  if (p.bothOnStdout.empty()) return;
  Started both(p, p.bothOnStdout);
  EXPECT_EQ(both.Wait(), 1);
  EXPECT_EQ(both.Err(), std::string(p.bothLine) + "\n");
  EXPECT_EQ(both.Out(), "");
  EXPECT_EQ(both.Made(), std::vector<std::string>{});
}

// -q: nothing but errors; -v: more than the run says without it.
TEST_P(Convention, QuietAndVerbose) {
  const Program& p = GetParam();
  Started plain(p, p.run);
  ASSERT_EQ(plain.Wait(), 0) << plain.Err();
  Started quiet(p, With(p.run, {"-q"}));
  EXPECT_EQ(quiet.Wait(), 0) << quiet.Err();
  EXPECT_EQ(quiet.Err(), "");
  EXPECT_EQ(quiet.Out(), "");
  Started verbose(p, With(p.run, {"--verbose"}));
  EXPECT_EQ(verbose.Wait(), 0) << verbose.Err();
  EXPECT_GT(Lines(verbose.Err()), Lines(plain.Err())) << "-v said:\n" << verbose.Err() << "without:\n" << plain.Err();
  Started help(p, {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Out().find("-q, --quiet"), std::string::npos);
  EXPECT_NE(help.Out().find("-v, --verbose"), std::string::npos);
}

// A progress line ("\rprogram: ...") on a terminal, for a run past a
// second; none when standard error is a file, none with -q, none for a
// run under a second.
TEST_P(Convention, ProgressOnATerminalOnly) {
  const Program& p = GetParam();
  const std::string mark = std::string("\r") + p.name + ": ";
  int status = -1;
  if (p.longRun.empty()) {
    const std::string said = OnTerminal(p, p.run, &status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.find(mark), std::string::npos) << "a run under a second: " << said;
    return;
  }
  const std::string said = OnTerminal(p, p.longRun, &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find(mark), std::string::npos) << said;
  const std::string quiet = OnTerminal(p, With(p.longRun, {"-q"}), &status);
  EXPECT_EQ(status, 0) << quiet;
  EXPECT_EQ(quiet, "");
  Started file(p, p.longRun);
  EXPECT_EQ(file.Wait(), 0);
  EXPECT_EQ(file.Err().find('\r'), std::string::npos) << file.Err();
}

// One range, decimal only, stated in --help and the manual page.
TEST_P(Convention, OneSecondsRangeDecimalOnly) {
  const Program& p = GetParam();
  Started help(p, {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  const std::string page = testing_support::ReadFile(std::string(W31_SOURCE_DIR) + "/man/" + p.name + ".1.scd");
  ASSERT_FALSE(page.empty());
  if (!p.seconds) {
    EXPECT_EQ(help.Out().find("--seconds"), std::string::npos);
    return;
  }
  EXPECT_NE(help.Out().find("0.01 to 86400, in decimal"), std::string::npos) << help.Out();
  EXPECT_NE(page.find("0.01 to 86400"), std::string::npos);
  for (const char* bad : {"0x10", "1e3", "0", "86400.5", "+2", " 2", "inf", ".", "1.2.3", "0.001"}) {
    Started r(p, {"--seconds", bad});
    EXPECT_EQ(r.Wait(), 1) << bad;
    EXPECT_EQ(r.Err(), std::string(p.name) +
                           ": --seconds takes seconds from 0.01 to 86400, in decimal (such as 2.5), " + "not '" + bad +
                           "'\n");
    EXPECT_EQ(r.Made(), std::vector<std::string>{}) << bad;
  }
}

// SIGINT: the run ends with one last line naming the signal and what was
// done, exit status 130. A program that never runs a second is caught
// blocked on its input (rungauge-report reading "-") or its output (a full
// pipe).
TEST_P(Convention, OneLastLineAfterASignal) {
  const Program& p = GetParam();
  Streams s;
  int fds[2] = {-1, -1};
  std::vector<std::string> args = p.longRun;
  if (args.empty()) {
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (p.toStdout.empty()) {  // its report waits on a full pipe
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      const std::string block(4096, 'x');
      while (::write(fds[1], block.data(), block.size()) > 0) {}
      ::fcntl(fds[1], F_SETFL, 0);
      s.out = fds[1];
    } else {  // it waits on an input that never comes
      s.in = fds[0];
      args = p.toStdout;
    }
  }
  Started r(p, args, s);
  const auto until = Clock::now() + std::chrono::seconds(20);
  if (p.ready)
    while (!fs::exists(r.Path(p.ready)) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.Kill(SIGINT);
  EXPECT_EQ(r.Wait(), 130) << r.Err();
  std::string err = r.Err();
  ASSERT_FALSE(err.empty());
  err.pop_back();
  const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
  const std::regex line(std::string(p.name) + ": stopped by SIGINT after [0-9]+\\.[0-9]{2} s; " + p.stopDone);
  EXPECT_TRUE(std::regex_match(last, line)) << last;
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// A directory where a file is wanted: one line in the one wording, exit 1,
// nothing made.
TEST_P(Convention, ADirectoryGivenAsAFile) {
  const Program& p = GetParam();
  if (p.directory.empty()) GTEST_SKIP() << p.name << " reads and writes no file";
  Started r(p, p.directory);
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_EQ(r.Err(), std::string(p.directoryLine) + "\n");
  EXPECT_EQ(r.Out(), "");
  EXPECT_EQ(r.Made(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, Convention, testing::ValuesIn(Programs()),
                         [](const testing::TestParamInfo<Program>& i) {
                           std::string n = i.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
