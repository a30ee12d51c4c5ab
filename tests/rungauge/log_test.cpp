// The results log, byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "rungauge/fixture.h"

namespace {

using namespace rungauge_test;

// Compares the log that _RGAUGELOGRESULTS writes with text built by hand. A test names regions,
// starts a run, moves the simulated timer with Tick, then calls Write, which logs to the fixture's
// path and returns the file's bytes. The expected text is Head, the rows with their Bar, then
// kEnd. Writing also stops the run, so a test that needs more ticks has to start another.
class Log : public Profiler {
 protected:
  // The tests of one process share this path, so the file goes after each one; otherwise a log
  // that failed to be written could be mistaken for the one before.
  void TearDown() override {
    std::remove(path.c_str());
    Profiler::TearDown();
  }
  std::string Write() {
    _RGAUGELOGRESULTS(path.c_str());
    return ReadFile(path);
  }
  // The lines before the rows, each ending in CR LF.
  std::string Head(uint32_t period, const char* seconds, uint32_t ticks) const {
    // The seconds come in as text, so that each test states the rounding it expects and does not
    // repeat the library's arithmetic.
    return "Run Gauge Log [" + path + "]:\r\n\r\nProfile Tick Granularity = " + std::to_string(period) +
           "ms\r\n\r\nProfile Duration = " + seconds + " seconds [" + std::to_string(ticks) +
           " ticks]\r\n\r\nProfile Histogram:\r\n\r\n";
  }
  static std::string Bar(int n) { return std::string(n, 'X'); }
  const std::string path = testing::TempDir() + "rungauge_" + std::to_string(::getpid()) + ".log";
  static constexpr const char* kEnd = "\r\n\r\n";
};

// Root has 50 ticks, Render 150 and Sound 50. Percentages are of all 250: 20, 60 and 20. Bars are
// scaled to the busiest named region, 100 marks for 150 ticks, so 50 ticks give 33, rounded down.
TEST_F(Log, TheWorkedExample) {
  static const char render[] = "Render", sound[] = "Sound";
  _RGAUGEASSIGNREGIONNAME(3, render);
  _RGAUGEASSIGNREGIONNAME(5, sound);
  _RGAUGESTARTPROFILING(100, 10);
  Tick(50);
  _RGAUGECODEREGIONBEGIN(3);
  Tick(150);
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONBEGIN(5);
  Tick(50);
  _RGAUGECODEREGIONEND();
  EXPECT_EQ(Write(), Head(10, "2.50", 250) + "#00        Root Node [020%]: " + Bar(33) +
                         "\r\n"
                         "#03           Render [060%]: " +
                         Bar(100) +
                         "\r\n"
                         "#05            Sound [020%]: " +
                         Bar(33) + "\r\n" + kEnd);
  EXPECT_EQ(TimerID, 0) << "writing the log ended the run";
  EXPECT_EQ(Write(), ReadFile(path)) << "a second log with nothing between is the same";
}

// Names are right-aligned in 16 columns and cut after the sixteenth character. An empty name still
// counts as a name and gets its row, unlike a null one.
TEST_F(Log, NameWidths) {
  static const char longName[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", shortName[] = "ab", empty[] = "";
  _RGAUGEASSIGNREGIONNAME(0, longName);  // replaces "Root Node"
  _RGAUGEASSIGNREGIONNAME(17, shortName);
  _RGAUGEASSIGNREGIONNAME(31, empty);
  _RGAUGESTARTPROFILING(100, 1);
  Tick(3);  // all charged to node 0: 3 of 3
  _RGAUGECODEREGIONBEGIN(31);
  Tick(1);
  _RGAUGECODEREGIONEND();
  EXPECT_EQ(Write(), Head(1, "0.00", 4) + "#00 ABCDEFGHIJKLMNOP [075%]: " + Bar(100) +
                         "\r\n"
                         "#17               ab [000%]: \r\n"
                         "#31                  [025%]: " +
                         Bar(33) + "\r\n" + kEnd);
}

TEST_F(Log, NoNamedNodeWritesNoRows) {
  _RGAUGEASSIGNREGIONNAME(0, nullptr);
  _RGAUGESTARTPROFILING(100, 1);
  Tick(5);
  EXPECT_EQ(Write(), Head(1, "0.00", 5) + kEnd) << "0.005 as a float is 0.0049999998...";
}

TEST_F(Log, ZeroDivisorsShowEmptyBarsAndZeroPercent) {
  static const char idle[] = "Idle";
  _RGAUGEASSIGNREGIONNAME(2, idle);
  // No tick at all: ActualTicks and maxticks are both 0.
  EXPECT_EQ(Write(), Head(1, "0.00", 0) + "#00        Root Node [000%]: \r\n#02             Idle [000%]: \r\n" + kEnd);
  // Ticks charged only to an unnamed node: maxticks is 0, ActualTicks is not.
  _RGAUGEASSIGNREGIONNAME(0, nullptr);
  _RGAUGESTARTPROFILING(100, 20);
  // Region 8 has no name and is still open when the log is written: its 4 ticks count in the
  // duration, 4 x 20 ms = 0.08 s, but get no row and set no bar scale.
  _RGAUGECODEREGIONBEGIN(8);
  Tick(4);
  EXPECT_EQ(Write(), Head(20, "0.08", 4) + "#02             Idle [000%]: \r\n" + kEnd);
}

TEST_F(Log, ASpentBudgetShowsDurationEqualToIt) {
  // 2 s is 2000 ms, and 2000 / 3 rounds down to 666 ticks. The other 334 of the 1000 are not
  // counted, and 1.998 s prints as 2.00.
  _RGAUGESTARTPROFILING(2, 3);  // 666 ticks
  Tick(1000);
  EXPECT_EQ(Write(), Head(3, "2.00", 666) + "#00        Root Node [100%]: " + Bar(100) + "\r\n" + kEnd);
}

// A new start clears Duration but keeps the tick counts: 30 from the first run and 10 from the
// second give 75 and 25 percent of 40, while the duration shows 10 ticks alone.
TEST_F(Log, TwoRunsAddUpInTheHistogramButNotInTheDuration) {
  static const char a[] = "A";
  _RGAUGEASSIGNREGIONNAME(1, a);
  _RGAUGESTARTPROFILING(10, 10);
  _RGAUGECODEREGIONBEGIN(1);
  Tick(30);
  _RGAUGESTOPPROFILING();
  _RGAUGESTARTPROFILING(10, 10);  // the root is current again
  Tick(10);
  EXPECT_EQ(Write(), Head(10, "0.10", 10) + "#00        Root Node [025%]: " + Bar(33) +
                         "\r\n#01                A [075%]: " + Bar(100) + "\r\n" + kEnd);
}

TEST_F(Log, TheDurationIsRoundedToAFloatFirst) {
  // 16777217 ticks of 1 ms: 16777.217 s becomes the float 16777.216796875.
  _RGAUGESTARTPROFILING(20000, 1);
  // Set after the start, which would clear it. Only the head is compared, since no ticks were
  // charged to match this figure.
  Duration = 16777217;
  EXPECT_EQ(Write().substr(0, Head(1, "16777.22", 16777217).size()), Head(1, "16777.22", 16777217));
  Duration = 3;
  Granularity = 65535;  // 196.605 s: 196.604995... as a float
  EXPECT_EQ(Write().substr(0, Head(65535, "196.60", 3).size()), Head(65535, "196.60", 3));
}

// A path made of directories below the test's own, exactly length characters
// long, with no byte in it that the title would show otherwise.
class LongPath {
 public:
  explicit LongPath(size_t length) {
    path_ = testing::TempDir() + "rungauge_" + std::to_string(::getpid());
    ::mkdir(path_.c_str(), 0700);
    dirs_.push_back(path_);
    // Directories of up to 60 characters are added until just a slash and eight characters remain
    // for the file. From a base of 30 and a length of 236 the path grows to 91, 152, 213 and 227,
    // then the file name fills it. The base must be shorter than length, or the unsigned
    // subtractions wrap.
    while (path_.size() + 1 + 8 < length) {
      const size_t n = std::min<size_t>(60, length - path_.size() - 1 - 8 - 1);
      path_.append(1, '/').append(n, 'd');
      ::mkdir(path_.c_str(), 0700);
      dirs_.push_back(path_);
    }
    const size_t n = length - path_.size() - 1;
    path_.append(1, '/').append(n, 'f');
  }
  ~LongPath() {
    std::remove(path_.c_str());
    // Deepest first, after the file is gone, because rmdir takes only empty directories.
    for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d) ::rmdir(d->c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> dirs_;
};

// At 236 characters the title line is 15 + 236 + 4 = 255 bytes, and a closing zero makes 256; 237
// is the first length past that.
TEST_F(Log, TheTitleHoldsThePathWhole) {
  // 236 characters filled the old 256-byte line exactly; the rest were cut.
  for (size_t length : {236, 237, 300, 2000}) {
    const LongPath p(length);
    ASSERT_EQ(p.path().size(), length);
    _RGAUGESTARTPROFILING(100, 1);
    Tick(2);
    _RGAUGELOGRESULTS(p.path().c_str());
    EXPECT_EQ(ReadFile(p.path()), "Run Gauge Log [" + p.path() +
                                      "]:\r\n\r\nProfile Tick Granularity = 1ms\r\n\r\nProfile Duration = 0.00 seconds "
                                      "[2 ticks]\r\n\r\nProfile Histogram:\r\n\r\n#00        Root Node [100%]: " +
                                      Bar(100) + "\r\n" + kEnd)
        << length << " characters";
  }
}

TEST_F(Log, AnUnwritablePathWritesNothingButStopsTheRun) {
  _RGAUGESTARTPROFILING(10, 1);
  _RGAUGELOGRESULTS("/nonexistent-directory/run.log");
  EXPECT_EQ(TimerID, 0);
  EXPECT_FALSE(std::fopen("/nonexistent-directory/run.log", "r"));
  EXPECT_FALSE(Write().empty()) << "and can simply be repeated with another name";
}

TEST_F(Log, AWrittenLogReplacesTheOldFile) {
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Far longer than the new log, so any old text left behind would show after kEnd.
    std::fputs(std::string(5000, '#').c_str(), f);
    std::fclose(f);
  }
  EXPECT_EQ(Write(), Head(1, "0.00", 0) + "#00        Root Node [000%]: \r\n" + kEnd);
}

}  // namespace
