// w31-host's profile as a user meets it: one run for the whole session, in
// a window too; the log written through whatever --log names and never
// replaced; the timeline of each second's shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "rgaugelog.h"
#include "support/scratch.h"
#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
namespace fs = std::filesystem;

using testing_support::ReadFile;

// Runs the w31-host binary through a shell in a scratch directory and judges it from outside: by
// its exit status, its merged output and the files it leaves. Most tests go through Host, which
// returns once the program has ended; the killed-session test starts its own Child, since it must
// act while the program runs. Logs are parsed with rgaugelog::ReadFile, while plain ReadFile gives
// raw text. The timeline goes through Rows and Sum, and its ticks and the folded paths' ticks are
// held against the log's totals. Host needs work_, so SetUp comes first.
class HostProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no command is built on an empty
    // work_.
    ASSERT_FALSE(dir_.path.empty());
    work_ = dir_.path;
  }
  testing_support::ScratchDir dir_{"rungauge_"};

  struct Run {
    int status;
    std::string out;
  };
  // w31-host with args in the work directory; before goes ahead of it in the
  // same shell, env into its environment.
  Run Host(const std::string& args, const std::string& before = "", const std::vector<std::string>& env = {}) {
    // before is pasted in as it stands, so it must end in its own separator, such as "& ". exec
    // puts the program in the shell's place, which makes the status the program's own; 99 marks a
    // failed cd.
    Child c({"/bin/sh", "-c",
             "cd '" + work_.string() + "' || exit 99; " + before + "exec '" + BuiltCommand("w31-host") + "' " + args +
                 " 2>&1"},
            env);
    Run r;
    r.out = c.ReadAll(60000);
    r.status = c.Wait(10000);
    return r;
  }
  fs::path work_;
};

TEST_F(HostProfile, TheLogIsWrittenThroughWhatTheNameIsAndNeverReplaced) {
  const std::string quick = "--headless --seconds 0.3 --out mix.wav --log ";
  // The padding would show behind the new log if the file were not emptied first. The stream is a
  // temporary, closed at the end of this statement, so the text is on file before the program
  // starts.
  std::ofstream(work_ / "target.log") << "an older, longer file than the log that is written over it"
                                      << std::string(600, '.');
  fs::create_symlink("target.log", work_ / "link.log");
  Run r = Host(quick + "link.log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(work_ / "link.log"));
  rgaugelog::Log log;
  std::string error;
  EXPECT_TRUE(rgaugelog::ReadFile((work_ / "target.log").string(), &log, &error)) << error << "\nemptied first";
  EXPECT_EQ(log.title, "link.log");

  // Both names share one file. Writing a new file and renaming it over hard.log would drop the
  // link count to 1 and leave the previous title, link.log, in target.log.
  fs::create_hard_link(work_ / "target.log", work_ / "hard.log");
  r = Host(quick + "hard.log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fs::hard_link_count(work_ / "target.log"), 2u);
  EXPECT_EQ(ReadFile(work_ / "target.log").rfind("Run Gauge Log [hard.log]:\r\n", 0), 0u);

  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
  // The reader goes to the background first, because opening a FIFO to write blocks until someone
  // has it open to read. Its own output and errors go to from-fifo, not into r.out.
  r = Host(quick + "fifo", "cat fifo > from-fifo 2>&1 & ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_fifo(work_ / "fifo"));
  EXPECT_EQ(ReadFile(work_ / "from-fifo").rfind("Run Gauge Log [fifo]:\r\n", 0), 0u) << "the reader has the log";
  EXPECT_NE(r.out.find("profile log written to fifo"), std::string::npos) << r.out;

  // The link and FIFO checks have run by now; without root just the device case is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(::mknod((work_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  r = Host(quick + "null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_character_file(work_ / "null")) << "still the device";
}

TEST_F(HostProfile, ALogTheLibraryCouldNotWriteIsAnError) {
  // Its folder goes away during the run; nothing is there to read back.
  ASSERT_TRUE(fs::create_directory(work_ / "sub"));
  // The folder must exist at the start, since a missing one is refused before the run with another
  // message. It goes at about 0.4 s, well before the log is due at 1.5 s. rmdir takes empty
  // folders only, so this also relies on nothing being put in sub by then.
  const Run r = Host("--headless --seconds 1.5 --out mix.wav --log sub/p.log", "(sleep 0.4; rmdir sub) & ");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("w31-host: cannot write the profile log sub/p.log: No such file or directory\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("profile log written"), std::string::npos) << r.out;
}

// A timeline row: its time, the ticks charged in it and the regions' shares.
struct Row {
  double seconds = 0;
  double ticks = 0;
  std::vector<double> shares;
};
// Reads from where the stream stands: the caller must take the header line off first, as std::stod
// throws on its words. A last line without a newline still becomes a row, and an empty line
// becomes a row of zeros without shares.
std::vector<Row> Rows(std::istream& csv) {
  std::vector<Row> rows;
  std::string line;
  while (std::getline(csv, line)) {
    std::istringstream cells(line);
    std::string cell;
    Row r;
    if (std::getline(cells, cell, ',')) r.seconds = std::stod(cell);
    if (std::getline(cells, cell, ',')) r.ticks = std::stod(cell);
    while (std::getline(cells, cell, ',')) r.shares.push_back(std::stod(cell));
    rows.push_back(r);
  }
  return rows;
}
double Sum(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}
// Compared as a whole line: two leading columns, then the regions in the log's order, which is why
// each row must hold eight shares.
constexpr const char* kHeader = "seconds,ticks,Root Node,Frame,Update,Render,Sprites,Overlay,Present,Idle";

TEST_F(HostProfile, TheTimelineHasARowASecondOfSharesThatAddUp) {
  const Run r = Host("--headless --seconds 3.3 --out mix.wav --log p.log --timeline t.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream csv(ReadFile(work_ / "t.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, kHeader);
  // A row at each whole second, then one for the last 0.3 s.
  const std::vector<Row> rows = Rows(csv);
  ASSERT_EQ(rows.size(), 4u);
  double ticks = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    if (k < 3) {
      EXPECT_DOUBLE_EQ(row.seconds, static_cast<double>(k + 1));
    } else {
      EXPECT_GT(row.seconds, 3.0);
      EXPECT_LT(row.seconds, 3.8);
    }
    EXPECT_EQ(row.shares.size(), 8u) << row.seconds;
    EXPECT_NEAR(Sum(row.shares), 100, 0.5)
        << "every region is named: the second's ticks are all there, at " << row.seconds;
    ticks += row.ticks;
  }
  rgaugelog::Log log;
  std::string error;
  ASSERT_TRUE(rgaugelog::ReadFile((work_ / "p.log").string(), &log, &error)) << error;
  EXPECT_NEAR(ticks, log.ticks, 3) << "the rows hold the ticks the log counts";
}

// Each row is out as its second ends: a session killed (SIGKILL, so nothing
// of its own runs at the end) leaves every row it finished, whole.
TEST_F(HostProfile, AKilledSessionLeavesEveryFinishedRowOfItsTimeline) {
  Child c({"/bin/sh", "-c",
           "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") +
               "' --headless --seconds 30 --out mix.wav --log p.log --timeline k.csv 2>&1"});
  size_t lines = 0;
  // Counts newlines, so a row still being written does not count. The wait gives up after 600
  // sleeps of 50 ms.
  for (int t = 0; t < 30000 && lines < 4; t += 50) {  // the header and three rows
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = ReadFile(work_ / "k.csv");
    lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  c.Kill(SIGKILL);
  // A death by signal is reported as a shell would: 128 + 9 = 137.
  EXPECT_EQ(c.Wait(10000), 128 + SIGKILL);
  // Read again now that the process is gone: another row may have come out between the last poll
  // and the kill, hence "at least three" below.
  const std::string text = ReadFile(work_ / "k.csv");
  ASSERT_GE(lines, 4u) << "rows did not come out during the session:\n" << text;
  EXPECT_EQ(text.back(), '\n') << "a row cut short";
  std::istringstream csv(text);
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, kHeader);
  const std::vector<Row> rows = Rows(csv);
  ASSERT_GE(rows.size(), 3u) << text;
  for (size_t k = 0; k < rows.size(); ++k) {
    EXPECT_DOUBLE_EQ(rows[k].seconds, static_cast<double>(k + 1)) << text;
    EXPECT_EQ(rows[k].shares.size(), 8u) << text;
    EXPECT_NEAR(Sum(rows[k].shares), 100, 0.5) << text;
  }
}

// The folded paths account for every tick of the run the log shows, and
// each region's own ticks in them give the log's percentages.
TEST_F(HostProfile, TheFoldedPathsSumToTheLogsTicks) {
  const Run r = Host("--headless --seconds 2 --out mix.wav --log p.log --folded f.txt");
  ASSERT_EQ(r.status, 0) << r.out;
  rgaugelog::Log log;
  std::string error;
  ASSERT_TRUE(rgaugelog::ReadFile((work_ / "p.log").string(), &log, &error)) << error;
  std::istringstream folded(ReadFile(work_ / "f.txt"));
  std::map<std::string, unsigned long> own;
  unsigned long sum = 0, charged = 0;
  int lines = 0;
  for (std::string line; std::getline(folded, line); ++lines) {
    // The last space splits path from ticks, because region names such as "Root Node" hold spaces
    // themselves.
    const size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const unsigned long ticks = std::stoul(line.substr(space + 1));
    EXPECT_GT(ticks, 0u) << line;
    sum += ticks;
    const std::string path = line.substr(0, space);
    // These ticks belong in sum, which must equal the log's total, but not in charged, the base of
    // the percentages.
    if (path == "(between regions)") continue;
    EXPECT_EQ(path.rfind("Root Node", 0), 0u) << "every path starts at the root: " << line;
    // The last name on the path owns the ticks: "Root Node;Frame 12" adds 12 to Frame, and a bare
    // "Root Node" counts for itself. Paths ending in the same region add up.
    own[path.substr(path.rfind(';') == std::string::npos ? 0 : path.rfind(';') + 1)] += ticks;
    charged += ticks;
  }
  EXPECT_GE(lines, 2) << "Idle and Overlay at least";
  EXPECT_EQ(sum, log.ticks) << ReadFile(work_ / "f.txt");
  ASSERT_GT(charged, 0u);
  // Whole-number division cuts the fraction off: 999 of 1999 ticks is 49, not 50. A region that no
  // path ends in reads as 0 from the map, so the log must show 0 for it.
  for (const rgaugelog::Row& row : log.rows)
    EXPECT_EQ(own[row.name] * 100 / charged, row.percent) << row.name << "\n" << ReadFile(work_ / "f.txt");
}

TEST_F(HostProfile, AWindowedSessionIsOneRunItsLogCoversAllOfIt) {
  // Kept in a local for the whole test, so the server object outlives the run that draws on its
  // display.
  const auto server = testing_support::XServer::Start();
  if (!server || !server->Display()) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
  const Run r = Host("--seconds 10 --out mix.wav --log p.log", "", {"DISPLAY=" + server->Name()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("one-second"), std::string::npos) << "no warning that the log covers less\n" << r.out;
  rgaugelog::Log log;
  std::string error;
  ASSERT_TRUE(rgaugelog::ReadFile((work_ / "p.log").string(), &log, &error)) << error;
  // A log that held just the last second of the session would fall far outside 9.5 to 10.5.
  EXPECT_NEAR(log.seconds, 10, 0.5) << r.out;
  EXPECT_EQ(log.rows.size(), 8u);
}

}  // namespace
