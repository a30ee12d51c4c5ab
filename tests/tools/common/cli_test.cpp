#include "cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

// A parser with one of each kind, and what it saw.
struct Seen {
  long rate = 22050;
  double seconds = 0;
  bool quiet = false;
  std::string out;
};

cli::Parser Make(Seen& s) {
  cli::Parser p("prog", "IN", "does a thing");
  p.Value("rate", "HZ", "device rate", [&s](const std::string& v) { s.rate = cli::Integer(v, 1000, 192000); })
      .Value("seconds", "S", "how long", [&s](const std::string& v) { s.seconds = cli::Real(v, 0.001, 1e6); })
      .Value("out", "FILE", "where", [&s](const std::string& v) { s.out = v; })
      .Flag("quiet", 'q', "no progress", &s.quiet)
      .Operands(1, 2);
  return p;
}

std::vector<std::string> Parse(Seen& s, std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return Make(s).Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, BothValueFormsFlagsAndTheEndOfOptions) {
  Seen s;
  const auto ops = Parse(s, {"--rate", "8000", "--seconds=1.5", "-q", "a.wav", "--", "-b.wav"});
  EXPECT_EQ(s.rate, 8000);
  EXPECT_DOUBLE_EQ(s.seconds, 1.5);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(ops, (std::vector<std::string>{"a.wav", "-b.wav"}));
}

TEST(Cli, AValueMayLookLikeAnOption) {
  Seen s;
  Parse(s, {"--out", "--help", "x"});  // --help here is the file's name
  EXPECT_EQ(s.out, "--help");
}

TEST(Cli, HelpAndVersionWinAndExitZero) {
  Seen s;
  EXPECT_EXIT(Parse(s, {"--rate", "bad", "--help"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(Parse(s, {"nothing", "else", "counts", "--version"}), testing::ExitedWithCode(0), "");
  const std::string help = Make(s).Help();
  EXPECT_EQ(help.rfind("usage: prog [options] IN\n", 0), 0u) << help;
  EXPECT_NE(help.find("-q, --quiet"), std::string::npos);
  EXPECT_NE(help.find("--rate HZ"), std::string::npos);
}

TEST(Cli, EachRefusalIsOneLineNamingTheInput) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--frob", "a"}, "^prog: unknown option '--frob' \\(see prog --help\\)\n$"},
      {{"--frob=1", "a"}, "^prog: unknown option '--frob' "},
      {{"-x", "a"}, "^prog: unknown option '-x' "},
      {{"a", "--rate"}, "^prog: --rate needs a value \\(HZ\\)\n$"},
      {{"--rate=44k", "a"}, "^prog: --rate takes a whole number from 1000 to 192000, not '44k'\n$"},
      {{"--rate", "999", "a"}, "^prog: --rate takes a whole number from 1000 to 192000, not '999'\n$"},
      {{"--seconds=0", "a"}, "^prog: --seconds takes a number from 0.001 to 1000000, not '0'\n$"},
      {{"--seconds=nan", "a"}, "^prog: --seconds takes a number"},
      {{"--quiet=yes", "a"}, "^prog: --quiet takes no value\n$"},
      {{"--help=x", "a"}, "^prog: --help takes no value\n$"},
      {{"--version=2", "a"}, "^prog: --version takes no value\n$"},
      {{}, "^prog: needs IN \\(see prog --help\\)\n$"},
      {{"a", "b", "c"}, "^prog: unexpected argument 'c'\n$"},
  };
  for (const auto& c : cases) {
    Seen s;
    EXPECT_EXIT(Parse(s, c.args), testing::ExitedWithCode(1), c.line) << c.line;
  }
}

// --seconds in every program: decimal digits with at most one point, from
// a hundredth of a second to a day; everything strtod takes besides is not.
TEST(Cli, SecondsAreDecimalFromAHundredthToADay) {
  const struct {
    const char* text;
    double value;  // 0: refused
  } cases[] = {
      {"2", 2},   {"0.5", 0.5}, {"90.", 90},  {".25", 0.25},   {"0.01", 0.01}, {"86400", 86400},
      {"007", 7}, {"0", 0},     {"0.009", 0}, {"86400.01", 0}, {"0x10", 0},    {"1e3", 0},
      {"1E3", 0}, {"+2", 0},    {"-1", 0},    {" 2", 0},       {"2 ", 0},      {"inf", 0},
      {"nan", 0}, {".", 0},     {"", 0},      {"1.2.3", 0},    {"1,5", 0},     {"0x1p4", 0},
  };
  for (const auto& c : cases) {
    if (c.value > 0) {
      EXPECT_DOUBLE_EQ(cli::Seconds(c.text), c.value) << c.text;
      continue;
    }
    try {
      cli::Seconds(c.text);
      ADD_FAILURE() << "'" << c.text << "' taken";
    } catch (const cli::BadValue& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("takes seconds from 0.01 to 86400, in decimal (such as 2.5), not '") + c.text + "'");
    }
  }
}

// Standard output that cannot take what was written: a pipe nobody reads,
// and the full device (a node of the test's own, made as root).
TEST(Cli, OutputThatCannotBeWrittenIsAnErrorAtExit) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], 1) != 1) std::_Exit(2);
        ::close(fds[0]);
        Seen s;
        Parse(s, {"--help"});
      },
      testing::ExitedWithCode(1), "^prog: cannot write to standard output: Broken pipe\n$");
  const testing_support::ScratchDir dir("cli_full_");
  ASSERT_FALSE(dir.path.empty());
  const std::string full = testing_support::DeviceNodeIn(dir.path, "full", 1, 7);
  if (full.empty())
    GTEST_SKIP() << "cannot make a device node here (" << std::strerror(errno) << "): only the pipe is tried";
  EXPECT_EXIT(
      {
        if (!std::freopen(full.c_str(), "w", stdout)) std::_Exit(2);
        Seen s;
        Parse(s, {"--help"});
      },
      testing::ExitedWithCode(1), "^prog: cannot write to standard output: No space left on device\n$");
}

using testing_support::ScratchDir;

// The null device's numbers in dir, made as root; empty when it cannot be.
std::string NullDeviceIn(const ScratchDir& dir) { return testing_support::DeviceNodeIn(dir.path, "null", 1, 3); }

// The one check of a path option: what may be written, and the one-line
// refusal of what may not, each named with the option and the path. Nothing
// is created by the check.
TEST(Cli, APathOptionTakesAFileALinkToOneAFifoOrADevice) {
  namespace fs = std::filesystem;
  ScratchDir dir("cli_test_");
  ASSERT_FALSE(dir.path.empty());
  const std::string d = dir.path;
  std::ofstream(dir / "file.wav") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file.wav", dir / "link.wav");
  fs::create_symlink("absent.wav", dir / "dangling.wav");
  fs::create_symlink(dir / "no-such-dir/x.wav", dir / "dangling-nowhere.wav");
  fs::create_symlink(dir / "sub", dir / "link-to-dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "socket").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string device = NullDeviceIn(dir);

  Seen s;
  const cli::Parser p = Make(s);
  std::vector<std::string> accepted{dir / "file.wav", dir / "new.wav", dir / "link.wav", dir / "dangling.wav",
                                    dir / "fifo"};
  if (!device.empty()) accepted.push_back(device);
  for (const std::string& name : accepted)
    EXPECT_EXIT(
        {
          p.CheckWritable("out", name);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << name;
  const struct {
    std::string name, line;
  } refused[] = {
      {dir / "no-such-dir/x.wav",
       "^prog: --out " + d + "/no-such-dir/x.wav cannot be written: no directory " + d + "/no-such-dir\n$"},
      {dir / "dangling-nowhere.wav",
       "^prog: --out " + d + "/dangling-nowhere.wav cannot be written: no directory " + d + "/no-such-dir\n$"},
      {d, "^prog: --out " + d + " is a directory, not a file\n$"},
      {dir / "link-to-dir", "^prog: --out " + d + "/link-to-dir is a directory, not a file\n$"},
      {dir / "socket", "^prog: --out " + d + "/socket is not a file, FIFO or character device\n$"},
  };
  for (const auto& r : refused)
    EXPECT_EXIT(p.CheckWritable("out", r.name), testing::ExitedWithCode(1), r.line) << r.name;
  ::close(sock);
  EXPECT_FALSE(fs::exists(dir / "new.wav"));
  EXPECT_FALSE(fs::exists(dir / "absent.wav"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.wav")));
  EXPECT_TRUE(fs::is_fifo(fs::status(dir / "fifo")));
}

// A file that is there is written in place, so only it must be writable: a
// device in a folder we may not add to passes, as a user who is not root.
// A new file needs its folder.
TEST(Cli, AFileAnOptionCannotWriteIsRefusedBeforeAnythingStarts) {
  namespace fs = std::filesystem;
  ScratchDir dir("cli_test_");
  ASSERT_FALSE(dir.path.empty());
  fs::permissions(dir.path, fs::perms::all);  // others may add to it: the user below writes there
  const std::string device = NullDeviceIn(dir);
  Seen s;
  const cli::Parser p = Make(s);
  const auto asUser = [] {  // the checks mean nothing to root, who may write anywhere
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
  };
  EXPECT_EXIT(
      {
        asUser();
        if (!device.empty()) p.CheckWritable("out", device);
        p.CheckWritable("out", dir / "new.wav");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string d = dir.path;
  std::string tooLong;  // "./" over and over: the folder is there, the name too long
  while (tooLong.size() <= PATH_MAX) tooLong += "./";
  const struct {
    std::string name, line;
  } refused[] = {
      {"/proc/version", "^prog: --out /proc/version cannot be written: Permission denied\n$"},
      {"/x.wav", "^prog: --out /x.wav cannot be written: Permission denied\n$"},
      // A folder that is there, by a name longer than the system takes: the
      // system's reason, not "no directory".
      {d + "/" + tooLong + "x.wav", "cannot be written: File name too long\n$"},
  };
  for (const auto& r : refused) {
    EXPECT_EXIT(
        {
          asUser();
          p.CheckWritable("out", r.name);
        },
        testing::ExitedWithCode(1), r.line)
        << r.name;
  }
  EXPECT_FALSE(fs::exists(dir / "new.wav"));
}

TEST(Cli, AWavNameEndsInDotWavInAnyCase) {
  const struct {
    const char* name;
    bool wav;
  } cases[] = {
      {"mix.wav", true},   {"MIX.WAV", true},  {"Mix.Wav", true}, {"dir.x/a.wAv", true}, {".wav", true},
      {"mix.wave", false}, {"mix.mp3", false}, {"wav", false},    {"mixwav", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::IsWavName(c.name), c.wav) << c.name;
}

// A WAV option takes a WAV name, or an existing FIFO or device whatever its
// name; anything else is refused in one line naming it.
TEST(Cli, AWavOptionTakesAWavNameAFifoOrADevice) {
  ScratchDir dir("cli_test_");
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::string device = NullDeviceIn(dir);
  Seen s;
  const cli::Parser p = Make(s);
  std::vector<std::string> accepted{dir / "new.WAV", dir / "pipe"};
  if (!device.empty()) accepted.push_back(device);
  for (const std::string& name : accepted)
    EXPECT_EXIT(
        {
          p.CheckWavOutput("out", name);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << name;
  std::ofstream(dir / "mix.mp3") << "x";
  EXPECT_EXIT(p.CheckWavOutput("out", dir / "mix.mp3"), testing::ExitedWithCode(1),
              "^prog: --out takes a file name ending in .wav, not '" + (dir / "mix.mp3") + "'\n$");
  EXPECT_EXIT(p.CheckWavOutput("out", dir / "absent"), testing::ExitedWithCode(1),
              "^prog: --out takes a file name ending in .wav, not '" + (dir / "absent") + "'\n$");
  EXPECT_EXIT(p.CheckWavOutput("out", dir / "no-dir/x.wav"), testing::ExitedWithCode(1),
              "cannot be written: no directory");
}

// Descriptors 0, 1 and 2 closed: each is opened on the null device, so the
// next file opened gets 3 and no message of ours can reach it. Run in a
// child; its exit code says what it saw.
int CloseAllThenOpen(const std::string& device, const std::string& file) {
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  cli::OpenStandardDescriptors(device.c_str());
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return 10 + fd;
  }
  const int next = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  std::fprintf(stderr, "a message\n");
  std::fflush(stderr);
  return next > 2 ? 0 : 4;  // the file takes none of the three
}

int OpenStaysAsItWas(const std::string& device) {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], 2) != 2) return 2;
  struct stat before {};
  struct stat after {};
  ::fstat(2, &before);
  cli::OpenStandardDescriptors(device.c_str());
  ::fstat(2, &after);
  return before.st_ino == after.st_ino && S_ISFIFO(after.st_mode) ? 0 : 5;
}

TEST(Cli, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  ScratchDir dir("cli_test_");
  ASSERT_FALSE(dir.path.empty());
  const std::string device = NullDeviceIn(dir);
  if (device.empty()) GTEST_SKIP() << "no device node can be made here (it takes root)";
  const std::string file = dir / "out.wav";
  EXPECT_EXIT(std::_Exit(CloseAllThenOpen(device, file)), testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::filesystem::file_size(file), 0u) << "nothing of ours in the file";
  EXPECT_EXIT(std::_Exit(OpenStaysAsItWas(device)), testing::ExitedWithCode(0), "") << "open ones are left alone";
}

// Where the null device's path holds something else (a regular file put in
// its place), it is not used: the descriptor is held, and nothing reaches
// that file.
int StandInRefused(const std::string& standIn, const std::string& file) {
  ::close(2);
  cli::OpenStandardDescriptors(standIn.c_str());
  if (::fcntl(2, F_GETFD) == -1) return 6;  // held
  const int next = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  const bool lost = ::write(2, "a message\n", 10) == -1;
  return next >= 3 && lost ? 0 : 7;
}

TEST(Cli, AStandInForTheNullDeviceIsNotWrittenTo) {
  ScratchDir dir("cli_test_");
  ASSERT_FALSE(dir.path.empty());
  const std::string standIn = dir / "null";
  std::ofstream(standIn).flush();
  const std::string file = dir / "out.wav";
  EXPECT_EXIT(std::_Exit(StandInRefused(standIn, file)), testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::filesystem::file_size(standIn), 0u);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

}  // namespace
