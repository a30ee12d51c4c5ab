// rungauge-demo as a user runs it: its command line, where the log goes
// (through links, FIFOs and devices), a log a full disk will not take, no
// room for the timer, and a run longer than the profile's budget. Each run is in
// a directory of its own, so that any file it leaves is seen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;

using testing_support::ReadFile;

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "rungauge_demo_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the demo in the directory with args; standard error follows
  // standard output.
  struct Run {
    int status;
    std::string out;
  };
  // command, when given, replaces the demo's own command line; before goes
  // ahead of it in the same shell.
  Run RunDemo(const std::vector<std::string>& args, const std::string& command = "",
              const std::string& before = "") const {
    std::string line = command.empty() ? "exec '" + BuiltCommand("rungauge-demo") + "'" : command;
    for (const std::string& a : args) line += " '" + a + "'";
    Child c({"/bin/bash", "-c", "cd '" + dir_ + "' || exit 99; " + before + line + " 2>&1"});
    Run r;
    r.out = c.ReadAll(60000);
    r.status = c.Wait(60000);
    return r;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  std::string dir_;
};

TEST_F(Demo, HelpAndVersionExitZeroAndCreateNothing) {
  const Run help = RunDemo({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: rungauge-demo [options]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("default: rungauge-demo.log in the\n                        current directory"),
            std::string::npos)
      << help.out;
  const Run version = RunDemo({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("rungauge-demo ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
  EXPECT_TRUE(Files().empty()) << "no log was left behind";
}

TEST_F(Demo, RefusalsAreOneLineAndCreateNothing) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--frob"}, "rungauge-demo: unknown option '--frob' (see rungauge-demo --help)\n"},
      {{"profile.log"}, "rungauge-demo: unexpected argument 'profile.log'\n"},  // once taken as the log's path
      {{"--seconds", "0"},
       "rungauge-demo: --seconds takes seconds from 0.01 to 86400, in decimal (such as 2.5), not '0'\n"},
      {{"--budget=0"}, "rungauge-demo: --budget takes a whole number from 1 to 3600, not '0'\n"},
      {{"--budget", "1.5"}, "rungauge-demo: --budget takes a whole number from 1 to 3600, not '1.5'\n"},
      {{"--log="}, "rungauge-demo: --log needs a file name, not ''\n"},
      {{"--log"}, "rungauge-demo: --log needs a value (FILE)\n"},
      {{"--log", "no-such-dir/run.log"},
       "rungauge-demo: --log no-such-dir/run.log cannot be written: no directory no-such-dir\n"},
      {{"--log", "."}, "rungauge-demo: --log . is a directory, not a file\n"},
  };
  for (const auto& c : cases) {
    const Run r = RunDemo(c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.line);
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(Demo, ALogThatCannotBeWrittenAfterTheRunIsAnError) {
  // A full disk: a small tmpfs of a mount namespace of the demo's own, filled
  // up before the run. The log's file can still be made, but takes no byte.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/full"));
  const std::string script = "mount -t tmpfs -o size=64k tmpfs full && (yes > full/fill) 2>yes.err; cd full && exec '" +
                             BuiltCommand("rungauge-demo") + "' --seconds 0.1 --log run.log";
  const Run r = RunDemo({}, "exec unshare -m sh -c \"" + script + "\"");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "rungauge-demo: cannot write the log to run.log: No space left on device\n");
}

// The log goes through whatever the path names, and the path stays what it
// was: a symbolic link's target, a hard link's shared file, a FIFO's reader,
// a device. Only a regular file is read back.
TEST_F(Demo, ThePathIsWrittenThroughAndNeverReplaced) {
  std::ofstream(dir_ + "/target.log") << "old";
  std::filesystem::create_symlink("target.log", dir_ + "/link.log");
  Run r = RunDemo({"--seconds", "0.1", "--log", "link.log"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link.log"));
  EXPECT_EQ(ReadFile(dir_ + "/target.log").rfind("Run Gauge Log [link.log]:\r\n", 0), 0u);
  EXPECT_NE(r.out.find("Profile Histogram:\n"), std::string::npos) << "read back and shown\n" << r.out;

  std::filesystem::create_hard_link(dir_ + "/target.log", dir_ + "/hard.log");
  r = RunDemo({"--seconds", "0.1", "--log", "hard.log"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(std::filesystem::hard_link_count(dir_ + "/hard.log"), 2u);
  EXPECT_EQ(ReadFile(dir_ + "/target.log").rfind("Run Gauge Log [hard.log]:\r\n", 0), 0u);

  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The reader keeps the output pipe open (its standard error), so the run's
  // output ends only once the reader has taken the whole log.
  r = RunDemo({"--seconds", "0.1", "--log", "fifo"}, "", "cat fifo > from-fifo & ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/fifo"));
  EXPECT_EQ(ReadFile(dir_ + "/from-fifo").rfind("Run Gauge Log [fifo]:\r\n", 0), 0u) << "the reader has the log";
  EXPECT_NE(r.out.find("the log not read back from a FIFO or device\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Profile Histogram:"), std::string::npos) << r.out;

  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const std::string node = dir_ + "/null";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  r = RunDemo({"--seconds", "0.1", "--log", "null"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::is_character_file(node)) << "still the device";
  EXPECT_NE(r.out.find("the log not read back from a FIFO or device\n"), std::string::npos) << r.out;
}

TEST_F(Demo, NoRoomForTheTimersSignalIsOneLineAndExitOne) {
  const auto before = std::chrono::steady_clock::now();
  const Run r = RunDemo({"--seconds", "5"}, "", "ulimit -i 0 && ");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "rungauge-demo: cannot start the profile: cannot make the timer: no room to queue a signal (the "
            "queued-signal limit, ulimit -i, is spent)\n");
  EXPECT_TRUE(Files().empty()) << "no log was left behind";

  // Only the file the run made is taken back: a link the user named stays,
  // though its target was missing and the run made it.
  ASSERT_EQ(::symlink("target.log", (dir_ + "/link.log").c_str()), 0);
  EXPECT_EQ(RunDemo({"--seconds", "5", "--log", "link.log"}, "", "ulimit -i 0 && ").status, 1);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link.log")) << "the user's link is still there";
}

TEST_F(Demo, TheLogGoesToANamedFileInTheCurrentDirectoryAndIsShown) {
  const Run r = RunDemo({"--seconds=0.3"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(Files(), std::vector<std::string>{"rungauge-demo.log"});
  std::string log = ReadFile(dir_ + "/rungauge-demo.log");
  ASSERT_EQ(log.rfind("Run Gauge Log [rungauge-demo.log]:\r\n", 0), 0u) << log;
  std::erase(log, '\r');
  EXPECT_EQ(r.out.rfind(log, 0), 0u) << "the output begins with the log\n" << r.out;
  for (const char* region : {"Frame", "Physics", "Collision", "Render", "Audio"})
    EXPECT_NE(log.find(std::string(" ") + region + " ["), std::string::npos) << region;
  EXPECT_NE(r.out.find(" ms a frame)\nlog written to rungauge-demo.log\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("level"), std::string::npos);
  EXPECT_EQ(r.out.find("budget"), std::string::npos) << "a 0.3 s loop is well inside the 60 s budget";
}

TEST_F(Demo, ARunLongerThanTheBudgetSaysWhereItStopped) {
  // A name that looks like the log's figures, which the demo reads back.
  const Run r = RunDemo({"--seconds", "1.4", "--budget=1", "--log", "sub [5 ticks].log"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string log = ReadFile(dir_ + "/sub [5 ticks].log");
  EXPECT_NE(log.find("Profile Duration = 1.00 seconds [1000 ticks]\r\n"), std::string::npos) << log;
  EXPECT_NE(r.out.find("\nthe profile stopped at its 1-second budget: the last 0."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" s of the loop are not in it\nlog written to sub [5 ticks].log\n"), std::string::npos) << r.out;
}

// Ctrl-C, SIGTERM or SIGHUP ends the loop: the log of what ran is written
// and shown, and the status says which signal ended it.
TEST_F(Demo, AStopSignalEndsTheLoopAndTheLogCoversWhatRan) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Child c(
        {"/bin/bash", "-c",
         "cd '" + dir_ + "' || exit 99; exec '" + BuiltCommand("rungauge-demo") + "' --seconds 30 --log run.log 2>&1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    c.Kill(sig);
    const std::string out = c.ReadAll(20000);
    ASSERT_EQ(c.Wait(20000), 128 + sig) << out;
    const std::string log = ReadFile(dir_ + "/run.log");
    const size_t at = log.find("Profile Duration = ");
    ASSERT_NE(at, std::string::npos) << log;
    const double seconds = std::stod(log.substr(at + 19));
    EXPECT_GT(seconds, 0.1) << log;
    EXPECT_LT(seconds, 10) << "the loop ended well before its 30 s\n" << log;
    // The last line names the signal and what was done.
    const std::string last = "\nrungauge-demo: stopped by SIG" + std::string(sigabbrev_np(sig)) + " after ";
    const size_t said = out.rfind(last);
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(" s; ", said)), " s; log written to run.log\n") << out;
    EXPECT_LT(out.find("\nlog written to run.log\n"), said) << "the run's own lines come first\n" << out;
  }
}

}  // namespace
