// The one reader of the profiler's log: logs the library wrote, read back
// field for field; what it refuses, with the line it names; the budget rule.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "rgaugelog.h"
#include "rungauge/fixture.h"
#include "support/scratch.h"

namespace {

using namespace rungauge_test;

// Each test drives the profiler through the fixture, then calls Written once and compares the
// parsed log with figures worked out by hand.
class Reader : public Profiler {
 protected:
  // The library's log of the counts as they stand, written to a file of the
  // test's own and read back through the reader.
  rgaugelog::Log Written(const char* name = "reader.log") {
    // Kept in a member because the log's title is the path it was written to, which the tests
    // compare with path_.
    path_ = dir_.path + "/" + name;
    _RGAUGELOGRESULTS(path_.c_str());
    rgaugelog::Log log;
    std::string error;
    // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value. After a
    // failure the test goes on with whatever the reader left in log.
    EXPECT_TRUE(rgaugelog::ReadFile(path_, &log, &error)) << error;
    return log;
  }
  testing_support::ScratchDir dir_{"rungauge_"};
  std::string path_;
};

// 250 ticks in all: 50 outside both regions, 150 in region 3 and 50 in region 5. At 10 ms each
// that is 2.5 s.
TEST_F(Reader, TheWorkedExampleReadsBackFieldForField) {
  static const char render[] = "Render", sound[] = "Sound", longName[] = "A name longer than sixteen";
  _RGAUGEASSIGNREGIONNAME(3, render);
  _RGAUGEASSIGNREGIONNAME(5, sound);
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 10), 0);
  Tick(50);
  _RGAUGECODEREGIONBEGIN(3);
  Tick(150);
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONBEGIN(5);
  Tick(50);
  _RGAUGECODEREGIONEND();
  // Named but never entered, so it still gets a row, with 0 percent and no bar. The name is cut to
  // its first 16 characters.
  _RGAUGEASSIGNREGIONNAME(31, longName);
  const rgaugelog::Log log = Written();
  EXPECT_EQ(log.title, path_);
  EXPECT_EQ(log.granularityMs, 10u);
  EXPECT_DOUBLE_EQ(log.seconds, 2.5);
  EXPECT_EQ(log.ticks, 250u);
  // Percent is the share of all ticks (150 of 250 is 60). The bar is scaled so that the busiest
  // region has 100, so 50 ticks against 150 give 33.
  const struct {
    unsigned region;
    const char* name;
    unsigned percent, bar;
  } rows[] = {{0, "Root Node", 20, 33}, {3, "Render", 60, 100}, {5, "Sound", 20, 33}, {31, "A name longer th", 0, 0}};
  // Fatal, because the loop below indexes log.rows by the length of the expected table.
  ASSERT_EQ(log.rows.size(), std::size(rows));
  for (size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(log.rows[k].region, rows[k].region) << k;
    EXPECT_EQ(log.rows[k].name, rows[k].name) << k;
    EXPECT_EQ(log.rows[k].percent, rows[k].percent) << k;
    EXPECT_EQ(log.rows[k].bar, rows[k].bar) << k;
  }
}

TEST_F(Reader, ATitleHoldingTheFixedTextAfterItIsReadWhole) {
  // A file name that holds line feeds (written out as CR LF) and so the very
  // text that follows a title, and a CR LF of its own.
  _RGAUGEASSIGNREGIONNAME(0, nullptr);
  // A reader that ended the title at the first match would report 5 ms, the figure inside the
  // name, instead of the real 1 ms. The CR LF in the name is written as CR CR LF, and just one CR
  // may be dropped on the way back.
  const rgaugelog::Log log = Written("x]:\n\nProfile Tick Granularity = 5ms\n\n\r\n.log");
  EXPECT_EQ(log.title, path_);
  EXPECT_EQ(log.granularityMs, 1u);
  EXPECT_TRUE(log.rows.empty());
}

TEST_F(Reader, NamesHoldingLineBreaksReadBackAsTheHostGaveThem) {
  // The library writes a name as it was given, each line feed as CR LF, so
  // a row can span lines; its name field is still 16 characters.
  static const char split[] = "Ren\nder", crlf[] = "a\r\nb", lone[] = "\r", longer[] = "123456789012345\nXYZ";
  _RGAUGEASSIGNREGIONNAME(2, split);
  _RGAUGEASSIGNREGIONNAME(3, crlf);
  _RGAUGEASSIGNREGIONNAME(4, lone);
  _RGAUGEASSIGNREGIONNAME(5, longer);
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 10), 0);
  _RGAUGECODEREGIONBEGIN(2);
  Tick(30);
  _RGAUGECODEREGIONEND();
  Tick(10);
  const rgaugelog::Log log = Written();
  // The 16 characters are counted before a line feed becomes CR LF: the last name keeps its 15
  // digits and the line feed, and loses XYZ. Of 40 ticks, 30 fall in region 2, hence 75 and 25
  // percent.
  const struct {
    unsigned region;
    const char* name;
    unsigned percent;
  } rows[] = {{0, "Root Node", 25}, {2, "Ren\nder", 75}, {3, "a\r\nb", 0}, {4, "\r", 0}, {5, "123456789012345\n", 0}};
  ASSERT_EQ(log.rows.size(), std::size(rows));
  for (size_t k = 0; k < std::size(rows); ++k) {
    EXPECT_EQ(log.rows[k].region, rows[k].region) << k;
    EXPECT_EQ(log.rows[k].name, rows[k].name) << k;
    EXPECT_EQ(log.rows[k].percent, rows[k].percent) << k;
  }
}

const char kGood[] =
    "Run Gauge Log [a.log]:\r\n\r\n"
    "Profile Tick Granularity = 1ms\r\n\r\n"
    "Profile Duration = 2.00 seconds [2000 ticks]\r\n\r\n"
    "Profile Histogram:\r\n\r\n"
    "#00        Root Node [025%]: XXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
    "#02          Physics [075%]: "
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\r\n"
    "\r\n\r\n";

TEST(ReaderRefuses, EachFaultNamesItsLine) {
  std::string good = kGood;
  rgaugelog::Log log;
  unsigned line = 0;
  std::string why;
  // The unchanged text has to pass first, or the refusals below could come from some fault other
  // than the one put in.
  ASSERT_TRUE(rgaugelog::Parse(good, &log, &line, &why)) << line << ": " << why;
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(log.rows[1].bar, 100u);

  // Works on a fresh copy, so each case holds one fault. Only the first match is replaced, so the
  // text to change must be long enough to pick out the right place.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const struct {
    std::string text;
    unsigned line;
    const char* why;
  } cases[] = {
      {"", 1, "does not begin"},
      {"RIFF....WAVEfmt ", 1, "does not begin"},
      {changed("]:\r\n\r\nProfile", "]\r\n\r\nProfile"), 1, "title line does not end"},
      {changed("log]:\r\n\r\n", "log]:\r\nx\r\n"), 2, "not followed by an empty line"},
      {changed("= 1ms", "= 1 ms"), 3, "not the period line"},
      {changed("2.00 seconds", "2.0 seconds"), 5, "not the duration line"},
      {changed("[2000 ticks]", "[ticks]"), 5, "not the duration line"},
      {changed("Histogram:", "Histogram"), 7, "histogram's header"},
      {changed("#02 ", "#00 "), 10, "regions in order"},
      {changed("#02 ", "#32 "), 10, "not a histogram row"},
      {changed("[075%]", "[75%]"), 10, "not a histogram row"},
      {changed("Physics [075%]: X", "Physics [075%]: Y"), 10, "not a histogram row"},
      {changed("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
               std::string(101, 'X')),
       10, "not a histogram row"},
      {good.substr(0, good.size() - 2), 12, "two empty lines"},
      {good + "more", 13, "text after the log's end"},
  };
  // A row it cannot read is named by its region.
  EXPECT_FALSE(rgaugelog::Parse(changed("[075%]", "[75%]"), &log, &line, &why));
  // Must stand at the very start of the message, unlike the table's reasons, which may be anywhere
  // in it.
  EXPECT_EQ(why.rfind("region 2: not a histogram row", 0), 0u) << why;
  for (const auto& c : cases) {
    // Cleared so that an answer left from the case before cannot pass for this one.
    line = 0;
    why.clear();
    EXPECT_FALSE(rgaugelog::Parse(c.text, &log, &line, &why)) << c.why;
    EXPECT_EQ(line, c.line) << c.why << " (said: " << why << ")";
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // Lines that end in LF alone, as an editor may leave them.
  std::string lf = good;
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  EXPECT_FALSE(rgaugelog::Parse(lf, &log, &line, &why));
  EXPECT_EQ(line, 1u);
}

TEST(ReaderRefuses, AFileItCannotReadIsOneLineNamingIt) {
  const testing_support::ScratchDir scratch("rungauge_");
  const std::string dir = scratch.path;
  // The stream is a temporary, closed at the end of the statement, so the text is on file before
  // it is read.
  std::ofstream(dir + "/bad.log", std::ios::binary) << std::string(kGood).replace(0, 3, "Ran");
  std::ofstream(dir + "/empty.log", std::ios::binary);
  rgaugelog::Log log;
  const struct {
    std::string path, error;
  } cases[] = {
      {dir + "/none.log", dir + "/none.log: No such file or directory"},
      {dir + "/empty.log", dir + "/empty.log: empty, not a profile log"},
      {dir + "/bad.log", dir + "/bad.log:1: not a profile log: it does not begin \"Run Gauge Log [\""},
      {dir, dir + ": Is a directory"},
  };
  // A fault in the text adds its line number after the path, as in bad.log:1:, while a file that
  // cannot be read or is empty is named by path alone.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(rgaugelog::ReadFile(c.path, &log, &error));
    EXPECT_EQ(error, c.error);
  }
}

// The budget is seconds * 1000 / period in whole ticks, and only an equal count is spent: 2 s at 3
// ms is 2000 / 3, cut to 666. Zero seconds are spent at once; a period of zero is not spent even
// at 0 ticks.
TEST(Budget, ARunStopsExactlyAtItsBudget) {
  const struct {
    unsigned long ticks;
    uint32_t seconds, period;
    bool spent;
  } cases[] = {
      {1000, 1, 1, true}, {999, 1, 1, false}, {1001, 1, 1, false} /* no run counts past it */,
      {666, 2, 3, true},  {0, 0, 10, true},   {704, 4294968, 1, true} /* 32-bit product, as the start */,
      {0, 1, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rgaugelog::BudgetSpent(c.ticks, c.seconds, c.period), c.spent)
        << c.ticks << " of " << c.seconds << " s at " << c.period;
  // 4294968 * 1000 is 4294968000, which is 704 past 2^32. A 64-bit product here would part from
  // the count the run was started with.
  EXPECT_EQ(rgaugelog::Budget(4294968, 1), 704u);
}

}  // namespace
