/*
 * Checks a command-line parser through a small made-up program with two numeric options, a file
 * option, a flag and one or two operands. Successful parses run in the test process, where the
 * callbacks store their results for inspection. Help, version and refusals end the process, so
 * those cases run as gtest death tests: a child does the parsing and the parent sees only its exit
 * status and standard error, not what the child stored.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <string>
#include <vector>

namespace {

// A parser with one of each kind, and what it saw.
struct Seen {
  // These starting values differ from what the first test passes, so an option that was not
  // applied shows up.
  long rate = 22050;
  double seconds = 0;
  bool quiet = false;
  std::string out;
};

// The callbacks and the flag keep references into s, so s must outlive the returned parser.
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
  // The name goes in before the pointers are taken: a later insertion could move the strings and
  // leave argv dangling.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return Make(s).Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, BothValueFormsFlagsAndTheEndOfOptions) {
  Seen s;
  // "--" itself is dropped and makes "-b.wav" an operand, the second of the two allowed.
  const auto ops = Parse(s, {"--rate", "8000", "--seconds=1.5", "-q", "a.wav", "--", "-b.wav"});
  EXPECT_EQ(s.rate, 8000);
  EXPECT_DOUBLE_EQ(s.seconds, 1.5);
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(ops, (std::vector<std::string>{"a.wav", "-b.wav"}));
}

TEST(Cli, AValueMayLookLikeAnOption) {
  Seen s;
  // The "x" meets the minimum of one operand. Were --help read as an option here, the test process
  // itself would exit.
  Parse(s, {"--out", "--help", "x"});  // --help here is the file's name
  EXPECT_EQ(s.out, "--help");
}

TEST(Cli, HelpAndVersionWinAndExitZero) {
  Seen s;
  // Each line also holds an error that would exit 1 on its own: a rate that is no number, then
  // three operands where two are allowed.
  EXPECT_EXIT(Parse(s, {"--rate", "bad", "--help"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(Parse(s, {"nothing", "else", "counts", "--version"}), testing::ExitedWithCode(0), "");
  const std::string help = Make(s).Help();
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind("usage: prog [options] IN\n", 0), 0u) << help;
  EXPECT_NE(help.find("-q, --quiet"), std::string::npos);
  EXPECT_NE(help.find("--rate HZ"), std::string::npos);
}

TEST(Cli, EachRefusalIsOneLineNamingTheInput) {
  // The patterns are searched in the child's standard error. Those with both ^ and \n$ pin the
  // whole output to that line; the others check only how it begins. 999 lies just below the lower
  // limit of 1000, and nan needs refusing though it is neither below nor above a limit.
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
      {{}, "^prog: needs IN \\(see prog --help\\)\n$"},
      {{"a", "b", "c"}, "^prog: unexpected argument 'c'\n$"},
  };
  for (const auto& c : cases) {
    Seen s;
    EXPECT_EXIT(Parse(s, c.args), testing::ExitedWithCode(1), c.line) << c.line;
  }
}

TEST(Cli, OutputThatCannotBeWrittenIsAnErrorAtExit) {
  // Every write to /dev/full fails with "no space", but stdout is buffered, so the failure may
  // surface only at the flush. The stream is reopened in the child alone, and exit status 2 keeps
  // a failed reopening apart from the expected 1.
  EXPECT_EXIT(
      {
        if (!std::freopen("/dev/full", "w", stdout)) std::_Exit(2);
        Seen s;
        Parse(s, {"--help"});
      },
      testing::ExitedWithCode(1), "^prog: cannot write to standard output: No space left on device\n$");
}

// A file that is there is written in place, so only it must be writable: a
// device in a folder we may not add to passes, as a user who is not root.
// A new file needs its folder; nothing is created by the check.
TEST(Cli, AFileAnOptionCannotWriteIsRefusedBeforeAnythingStarts) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on side by side out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("cli_writable_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);  // others may add to it: the user below writes there
  Seen s;
  const cli::Parser p = Make(s);
  const auto asUser = [] {  // the checks mean nothing to root, who may write anywhere
    // The group goes first, since after setuid the process may no longer change it. This runs only
    // inside the children, so the parent keeps the rights it needs to clean up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
  };
  // An accepted path makes CheckWritable return, so status 0 is reached only when both pass; a
  // refusal would exit 1 before it.
  EXPECT_EXIT(
      {
        asUser();
        p.CheckWritable("out", "/dev/null");
        p.CheckWritable("out", (dir / "new.wav").string());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  const struct {
    std::string name, line;
  } refused[] = {
      {(dir / "no-such-dir" / "x.wav").string(),
       "^prog: --out " + dir.string() + "/no-such-dir/x.wav cannot be written: no directory " + dir.string() +
           "/no-such-dir\n$"},
      {dir.string(), "^prog: --out " + dir.string() + " is a directory\n$"},
      {"/proc/version", "^prog: --out /proc/version cannot be written: Permission denied\n$"},
      {"/x.wav", "^prog: --out /x.wav cannot be written: Permission denied\n$"},
  };
  for (const auto& r : refused) {
    // If a path were accepted, the statement would end without exiting, which EXPECT_EXIT counts
    // as a failure.
    EXPECT_EXIT(
        {
          asUser();
          p.CheckWritable("out", r.name);
        },
        testing::ExitedWithCode(1), r.line)
        << r.name;
  }
  // The child accepted this path, and its file system is the parent's, so a file left by the check
  // would be seen here.
  EXPECT_FALSE(fs::exists(dir / "new.wav"));
  fs::remove_all(dir);
}

}  // namespace
