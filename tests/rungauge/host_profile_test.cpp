// w31-host's profile as a user meets it: one run for the whole session, in
// a window too; the log written through whatever --log names and never
// replaced; the timeline of each second's shares.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "rgaugelog.h"
#include "support/scratch.h"
#include "support/process.h"
#include "support/xserver.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
namespace fs = std::filesystem;

using testing_support::ReadFile;

// Runs the built w31-host in a shell, then checks its exit status, its output and the files it
// leaves. Each test calls Host, which collects the output and waits for the process to end, and
// only then opens the log, timeline or folded paths. Where figures matter the log goes through the
// rgaugelog parser; where its bytes matter it is read raw. Each test has its own scratch
// directory, so short fixed file names do not collide.
class HostProfile : public ::testing::Test {
 protected:
  void SetUp() override {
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
    // Status 99 tells a failed cd from a result of the host's own. The exec puts the host in the
    // shell's place, so the status waited for is the host's. The text of before is pasted in as it
    // is and must end with its own separator, such as "& ".
    Child c({"/bin/sh", "-c", "cd '" + work_.string() + "' || exit 99; " + before + "exec '" + BuiltCommand("w31-host") +
                                  "' " + args + " 2>&1"},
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
  // The old content is over 600 characters, so a log written without emptying the file first would
  // leave a tail of dots behind it.
  std::ofstream(work_ / "target.log") << "an older, longer file than the log that is written over it" << std::string(600, '.');
  fs::create_symlink("target.log", work_ / "link.log");
  Run r = Host(quick + "link.log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(work_ / "link.log"));
  rgaugelog::Log log;
  std::string error;
  EXPECT_TRUE(rgaugelog::ReadFile((work_ / "target.log").string(), &log, &error)) << error << "\nemptied first";
  EXPECT_EQ(log.title, "link.log");

  // Both names share one inode. A log written to a new file and renamed into place would leave
  // target.log with a link count of 1 and its old text.
  fs::create_hard_link(work_ / "target.log", work_ / "hard.log");
  r = Host(quick + "hard.log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fs::hard_link_count(work_ / "target.log"), 2u);
  EXPECT_EQ(ReadFile(work_ / "target.log").rfind("Run Gauge Log [hard.log]:\r\n", 0), 0u);

  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so cat is started in the background first. Its
  // output goes to a file and stays out of r.out.
  r = Host(quick + "fifo", "cat fifo > from-fifo 2>&1 & ");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_fifo(work_ / "fifo"));
  EXPECT_EQ(ReadFile(work_ / "from-fifo").rfind("Run Gauge Log [fifo]:\r\n", 0), 0u) << "the reader has the log";
  EXPECT_NE(r.out.find("profile log written to fifo"), std::string::npos) << r.out;

  // The skip leaves the test here, after the link and FIFO checks have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(::mknod((work_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  r = Host(quick + "null");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_character_file(work_ / "null")) << "still the device";
}

TEST_F(HostProfile, ALogTheLibraryCouldNotWriteIsAnError) {
  // Its folder goes away during the run; nothing is there to read back.
  ASSERT_TRUE(fs::create_directory(work_ / "sub"));
  // The folder is there when the host starts and goes 0.4 s into a 1.5 s run. rmdir removes only
  // an empty folder, so this also relies on the host putting no file in it before then.
  const Run r = Host("--headless --seconds 1.5 --out mix.wav --log sub/p.log", "(sleep 0.4; rmdir sub) & ");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("w31-host: cannot write the profile log sub/p.log: No such file or directory\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("profile log written"), std::string::npos) << r.out;
}

TEST_F(HostProfile, TheTimelineHasARowASecondOfSharesThatAddUp) {
  const Run r = Host("--headless --seconds 3.3 --out mix.wav --log p.log --timeline t.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream csv(ReadFile(work_ / "t.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "seconds,ticks,Root Node,Frame,Update,Render,Sprites,Overlay,Present,Idle");
  // A row at each whole second, then one for the last 0.3 s.
  int rows = 0;
  while (std::getline(csv, line)) {
    ++rows;
    std::istringstream cells(line);
    std::string cell;
    std::getline(cells, cell, ',');
    // The first three rows must be stamped exactly 1, 2 and 3; the last carries the time the run
    // really ended, with half a second of room for a late stop.
    if (rows <= 3) {
      EXPECT_DOUBLE_EQ(std::stod(cell), rows) << line;
    } else {
      EXPECT_GT(std::stod(cell), 3.0) << line;
      EXPECT_LT(std::stod(cell), 3.8) << line;
    }
    // Taking the tick count here leaves only the shares for the loop below: ten header names less
    // seconds and ticks make the eight columns.
    std::getline(cells, cell, ',');
    EXPECT_GT(std::stoi(cell), 0) << "the ticks charged in the row's time\n" << line;
    EXPECT_LE(std::stoi(cell), 1050) << line;
    double sum = 0;
    int columns = 0;
    while (std::getline(cells, cell, ',')) sum += std::stod(cell), ++columns;
    EXPECT_EQ(columns, 8) << line;
    EXPECT_NEAR(sum, 100, 0.5) << "every region is named: the second's ticks are all there\n" << line;
  }
  EXPECT_EQ(rows, 4);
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
    // The count follows the last space, because names hold spaces too: "Root Node;Frame 12" splits
    // into the path "Root Node;Frame" and 12 ticks.
    const size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const unsigned long ticks = std::stoul(line.substr(space + 1));
    EXPECT_GT(ticks, 0u) << line;
    sum += ticks;
    const std::string path = line.substr(0, space);
    // These ticks belong to the run's total but to no region, so they count in sum and stay out of
    // charged, the divisor of the percentages.
    if (path == "(between regions)") continue;
    EXPECT_EQ(path.rfind("Root Node", 0), 0u) << "every path starts at the root: " << line;
    // The last name on a path owns its ticks; a region reached by several paths adds them up here.
    own[path.substr(path.rfind(';') == std::string::npos ? 0 : path.rfind(';') + 1)] += ticks;
    charged += ticks;
  }
  EXPECT_GE(lines, 2) << "Idle and Overlay at least";
  EXPECT_EQ(sum, log.ticks) << ReadFile(work_ / "f.txt");
  ASSERT_GT(charged, 0u);
  // The division rounds down, as the log's percentages must: 2 ticks of 3 give 66. A region with
  // no folded line reads as 0 from the map.
  for (const rgaugelog::Row& row : log.rows)
    EXPECT_EQ(own[row.name] * 100 / charged, row.percent) << row.name << "\n" << ReadFile(work_ / "f.txt");
}

TEST_F(HostProfile, AWindowedSessionIsOneRunItsLogCoversAllOfIt) {
  const auto server = testing_support::XServer::Start();
  if (!server || !server->Display()) GTEST_SKIP() << "no Xvfb here (apt-get install xvfb)";
  // The server object lives to the end of the test, so the display outlasts the session.
  const Run r = Host("--seconds 10 --out mix.wav --log p.log", "", {"DISPLAY=" + server->Name()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("one-second"), std::string::npos) << "no warning that the log covers less\n" << r.out;
  rgaugelog::Log log;
  std::string error;
  ASSERT_TRUE(rgaugelog::ReadFile((work_ / "p.log").string(), &log, &error)) << error;
  EXPECT_NEAR(log.seconds, 10, 0.5) << r.out;
  EXPECT_EQ(log.rows.size(), 8u);
}

}  // namespace
