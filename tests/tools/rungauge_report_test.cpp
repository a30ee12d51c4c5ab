// rungauge-report as a user runs it: each kind of chart rendered to PNG by
// rsvg-convert and looked at, the table, the logs and timelines it refuses
// (one line naming the file and the line), and its command line.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/process.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
namespace fs = std::filesystem;

using testing_support::ReadFile;

// A log as the library writes it, with the rows given.
std::string Log(const std::string& title, unsigned ticks, const std::vector<std::pair<std::string, unsigned>>& rows) {
  // Lines end in CR LF, and the title goes in unescaped between the brackets. It is appended as a
  // string, not through the fixed buffer below, so a long path is kept whole.
  std::string t = "Run Gauge Log [" + title + "]:\r\n\r\nProfile Tick Granularity = 1ms\r\n\r\n";
  char line[256];
  // The seconds follow from the 1 ms tick: 2000 ticks are written as "2.00 seconds [2000 ticks]".
  std::snprintf(line, sizeof line, "Profile Duration = %.2f seconds [%u ticks]\r\n\r\nProfile Histogram:\r\n\r\n",
                ticks / 1000.0, ticks);
  t += line;
  // most starts at 1, not 0, so rows that are all 0 % do not divide by zero when the bars are
  // scaled.
  unsigned region = 0, most = 1;
  for (const auto& r : rows) most = std::max(most, r.second);
  for (const auto& [name, percent] : rows) {
    // Rows are numbered from 00 in the order given, the name is cut to 16 bytes and right-aligned,
    // and the share has three digits. The largest share gets a bar of 100 X and the others are
    // scaled to it: with 10, 60 and 30 the bars are 16, 100 and 50 long. Such a row is 131
    // characters, well inside the buffer.
    std::snprintf(line, sizeof line, "#%2.2u %16.16s [%3.3u%%]: %s\r\n", region++, name.c_str(), percent,
                  std::string(percent * 100 / most, 'X').c_str());
    t += line;
  }
  return t + "\r\n\r\n";
}

// The picture's pixels, RGBA.
struct Picture {
  // Both stay 0, with rgba empty, when the picture could not be made or read.
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // Packs each pixel as 0xRRGGBB and drops the alpha, so the values compare directly with the
  // SVG's #rrggbb fills.
  std::set<uint32_t> Colours() const {
    std::set<uint32_t> c;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
      c.insert(uint32_t{rgba[i]} << 16 | uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
    return c;
  }
  // A pixel counts once any channel is below 240, so the faintest smoothing at edges passes for
  // white. An empty picture gives 0/0, a NaN, which fails the EXPECT_GT made on it.
  double NotWhite() const {
    size_t n = 0;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) n += rgba[i] < 240 || rgba[i + 1] < 240 || rgba[i + 2] < 240;
    return static_cast<double>(n) / (width * height);
  }
};

// Each test gets a fresh fixture, with its own scratch directory and the two logs written anew.
// The tools run inside that directory and are given relative names, so titles and error lines can
// be compared as fixed text.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the files would land in the current directory. A fatal failure here also
    // keeps the test's body from running.
    ASSERT_FALSE(dir_.path.empty());
    work_ = dir_.path;
    // Each log's shares add up to 100. Audio is in b.log alone, so comparing the two in either
    // order covers a region that appears and one that goes.
    Write("a.log", Log("a.log", 2000, {{"Root Node", 10}, {"Physics", 60}, {"Render", 30}}));
    Write("b.log", Log("b.log", 3000, {{"Root Node", 5}, {"Physics", 40}, {"Render", 45}, {"Audio", 10}}));
  }
  // The stream is a temporary, closed at the end of the statement, so the text is on file before a
  // tool is started. An existing file is overwritten; a directory in the name must already exist.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(work_ / name, std::ios::binary) << text;
  }

  struct Run {
    int status;
    std::string out;
  };
  // Runs program through a shell in the scratch directory. exec puts the program in the shell's
  // place, so status is the program's own, and 99 means the directory could not be entered. The
  // output is read to its end before the wait, so a child with much to say is not left blocked on
  // a full pipe.
  Run Exec(const std::string& program, const std::vector<std::string>& args) const {
    std::string line = "cd '" + work_.string() + "' || exit 99; exec '" + program + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    Child c({"/bin/sh", "-c", line + " 2>&1"});
    Run r;
    r.out = c.ReadAll(30000);
    r.status = c.Wait(30000);
    return r;
  }
  Run Report_(const std::vector<std::string>& args) const { return Exec(BuiltCommand("rungauge-report"), args); }
  testing_support::ScratchDir dir_{"rungauge_"};

  // The SVG rendered by rsvg-convert and read back.
  Picture Render(const std::string& svg) const {
    // svg is to be one plain word, since the quotes put round it here pair up with those Exec
    // adds. Failure of the conversion is an EXPECT because ASSERT cannot be used in a function
    // that returns a value; the caller then gets whatever picture can be read.
    Picture p;
    const Run r = Exec("/bin/sh", {"-c", "rsvg-convert '" + svg + "' -o out.png"});
    EXPECT_EQ(r.status, 0) << r.out;
    png_image image{};
    // libpng's simplified reader wants the version set and the rest zeroed before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, (work_ / "out.png").c_str())) return p;
    // The format has to be set between the two read calls: PNG_IMAGE_SIZE counts its bytes per
    // pixel, four here, and the second call converts to it.
    image.format = PNG_FORMAT_RGBA;
    p.rgba.resize(PNG_IMAGE_SIZE(image));
    // The stride of 0 means rows packed without padding, which Pixel's arithmetic relies on. A
    // failed read returns an empty picture instead of p, whose buffer already has its full size.
    if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return {};
    p.width = image.width, p.height = image.height;
    return p;
  }
  fs::path work_;
};

// The match is exact, so it finds flat areas of a colour but not its smoothed edges. The set of
// colours is built again on each call.
bool Has(const Picture& p, uint32_t colour) { return p.Colours().count(colour) != 0; }

TEST_F(Report, OneLogIsABarChartThatReadsWithoutTheLog) {
  const Run r = Report_({"a.log", "-o", "a.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const std::string svg = ReadFile(work_ / "a.svg");
  // The angle brackets tie a label to a whole text element: ">60 %<" does not match a longer text
  // that merely contains it. No region of a.log has 100 %, so that label has to come from
  // somewhere other than the rows.
  for (const char* label : {">RUNGAUGE profile: a.log<", ">tick 1 ms, 2.00 s (2000 ticks)<", ">Root Node<", ">Physics<",
                            ">Render<", ">60 %<", ">30 %<", ">100 %<", "unnamed regions not shown"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  const Picture p = Render("a.svg");
  // 820 is the width while no text needs more; EveryChartIsAsWideAsItsLongestText checks that
  // longer text widens the chart.
  ASSERT_EQ(p.width, 820u);
  EXPECT_GT(p.NotWhite(), 0.03) << "not blank";
  EXPECT_TRUE(Has(p, 0x3b6fb6)) << "the bars";
}

TEST_F(Report, TwoLogsStandSideBySideWithTheChange) {
  const Run r = Report_({"a.log", "b.log", "--out=ab.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string svg = ReadFile(work_ / "ab.svg");
  // The change is the second log minus the first: Render 45 - 30 = +15, Physics 40 - 60 = -20,
  // Root Node 5 - 10 = -5. The chart uses the minus sign U+2212, given as UTF-8 bytes. The
  // literals are split after it because a hex escape takes in any hex digits that follow, so "20"
  // would become part of the last byte.
  for (const char* label :
       {">RUNGAUGE profiles compared<", ">a.log: tick 1 ms, 2.00 s (2000 ticks)<",
        ">b.log: tick 1 ms, 3.00 s (3000 ticks)<", ">Audio<", ">not in this log<", ">new<", ">+15 pts<",
        "\xE2\x88\x92"
        "20 pts<",
        "\xE2\x88\x92"
        "5 pts<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  const Picture p = Render("ab.svg");
  EXPECT_GT(p.NotWhite(), 0.03);
  EXPECT_TRUE(Has(p, 0x3b6fb6) && Has(p, 0xe08a2c)) << "one colour a log";
}

TEST_F(Report, TheTextTableComparesTheSame) {
  const Run r = Report_({"a.log", "b.log", "--text"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Regions keep the first log's order, with those new in the second log after them. Unlike the
  // chart, the table writes a plain hyphen for minus.
  EXPECT_EQ(r.out,
            "log 1: a.log (tick 1 ms, 2.00 s (2000 ticks))\n"
            "log 2: b.log (tick 1 ms, 3.00 s (3000 ticks))\n"
            "\n"
            "region             log 1   log 2   change\n"
            "Root Node           10 %     5 %   -5 pts\n"
            "Physics             60 %    40 %  -20 pts\n"
            "Render              30 %    45 %  +15 pts\n"
            "Audio                  -    10 %      new\n");
  // The other way round, a region the later log no longer names is gone.
  const Run back = Report_({"b.log", "a.log", "--text"});
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_NE(back.out.find("Audio               10 %       -     gone\n"), std::string::npos) << back.out;
}

TEST_F(Report, RegionNamesHoldingLineBreaksAreRead) {
  // As the library writes a host's "Ren\nder" and "A\r\nB": the name
  // right-aligned in 16 characters, then every line feed as CR LF.
  std::string text =
      "Run Gauge Log [n.log]:\n\nProfile Tick Granularity = 1ms\n\n"
      "Profile Duration = 1.00 seconds [1000 ticks]\n\nProfile Histogram:\n\n";
  const struct {
    const char* name;
    unsigned percent;
  } rows[] = {{"Root Node", 50}, {"Ren\nder", 30}, {"A\r\nB", 20}};
  for (unsigned k = 0; k < std::size(rows); ++k) {
    char line[256];
    // The rows end in a bare line feed here, because the loop below turns each one into CR LF,
    // those inside the names included.
    std::snprintf(line, sizeof line, "#%2.2u %16.16s [%3.3u%%]: %s\n", k, rows[k].name, rows[k].percent,
                  std::string(rows[k].percent * 2, 'X').c_str());
    text += line;
  }
  text += "\n\n";
  std::string written;
  // "Ren\nder" becomes Ren CR LF der, and "A\r\nB" becomes A CR CR LF B, its own CR kept in front
  // of the added one.
  for (char c : text) written += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Write("n.log", written);
  Run r = Report_({"n.log", "--text"});
  ASSERT_EQ(r.status, 0) << r.out;
  // One question mark for each control character of the host's name: the added CR is taken off
  // again, which leaves one character in "Ren\nder" and two in "A\r\nB".
  EXPECT_NE(r.out.find("\nRen?der             30 %\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nA??B                20 %\n"), std::string::npos) << r.out;
  r = Report_({"n.log", "-o", "n.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(ReadFile(work_ / "n.svg").find(">Ren?der<"), std::string::npos);
  // A row that is not whole is named by its region.
  Write("bad.log", ReadFile(work_ / "n.log").replace(ReadFile(work_ / "n.log").find("[030%]"), 6, "[30%]"));
  r = Report_({"bad.log", "--text"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match at the very start alone, so comparing it with 0 tests for a
  // prefix.
  EXPECT_EQ(r.out.rfind("rungauge-report: bad.log:11: region 1: not a histogram row", 0), 0u) << r.out;
}

// The ticks column of today's timelines is the count, not a region, and
// gives each region its ms; a timeline without it (an earlier w31-host's)
// reads the same, with shares alone.
TEST_F(Report, ATimelineIsStackedAreasOverTime) {
  const struct {
    const char* file;
    const char* ms;  // the first region's ms in the legend, where there are ticks
  } cases[] = {{"seconds,ticks,Root Node,\"Up, date\",Render\n1.00,1000,10.0,50.0,40.0\n2.00,1000,0.0,20.0,80.0\n"
                "3.00,1000,5.0,45.0,50.0\n",
                ">Root Node 5.0 % (150 ms)<"},
               {"seconds,Root Node,\"Up, date\",Render\n1.00,10.0,50.0,40.0\n2.00,0.0,20.0,80.0\n3.00,5.0,45.0,50.0\n",
                ">Root Node 5.0 %<"}};
  // The legend gives the mean over the three rows: Root Node (10 + 0 + 5) / 3 = 5.0, "Up, date"
  // 115 / 3 = 38.3, Render 170 / 3 = 56.7. With 1000 ticks a row, Root Node has 100 + 0 + 50 = 150
  // ms. The quoted name holds a comma, so splitting the header at each comma would give one region
  // too many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write("t.csv", c.file);
    const Run r = Report_({"--timeline", "t.csv", "-o", "t.svg"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string svg = ReadFile(work_ / "t.svg");
    for (const char* label :
         {">RUNGAUGE timeline: t.csv<", c.ms, ">Up, date 38.3 %", ">Render 56.7 %", ">3 s<", ">100 %<"})
      EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(svg.find(">ticks"), std::string::npos) << "the count is no region";
    const Picture p = Render("t.svg");
    EXPECT_GT(p.NotWhite(), 0.2) << "the areas fill the plot";
    for (uint32_t col : {0x3b6fb6u, 0xe08a2cu, 0x4a9a4au}) EXPECT_TRUE(Has(p, col)) << std::hex << col;
  }
}

// ---------------------------------------------------------------- paths

const char kFolded[] =
    "Root Node;Frame;Render;Sprites 600\n"
    "Root Node;Frame;Render 100\n"
    "Root Node;Frame;Idle 250\n"
    "Root Node;Frame;Update 50\n";

// The value of attribute name in the markup from at.
std::string Attribute(const std::string& svg, size_t at, const std::string& name) {
  // The leading space keeps "width" from matching inside "stroke-width". The 3 added below covers
  // that space, the equals sign and the opening quote. The search does not stop at the end of the
  // element, so the attribute has to be present there. A result of "" makes the callers' std::stod
  // throw, which fails the test.
  const size_t from = svg.find(" " + name + "=\"", at);
  if (from == std::string::npos) return "";
  const size_t start = from + name.size() + 3;
  return svg.substr(start, svg.find('"', start) - start);
}

// Geometry is in SVG units, fill is "#rrggbb", and ticks is the exact count from data-ticks,
// against which the drawn width is checked.
struct Box {
  std::string title, fill;
  double x, y, width, height;
  unsigned long ticks;
};

// Collects the flame chart's boxes in document order. It depends on the markup: the title comes
// directly after the group's opening tag, and the rect with the attributes follows it.
std::vector<Box> Boxes(const std::string& svg) {
  std::vector<Box> out;
  for (size_t at = 0; (at = svg.find("<g class=\"box\"><title>", at)) != std::string::npos; ++at) {
    // 22 is the length of the marker searched for, so t is where the title's text begins.
    const size_t t = at + 22, rect = svg.find("<rect", at);
    out.push_back({svg.substr(t, svg.find("</title>", t) - t), Attribute(svg, rect, "fill"),
                   std::stod(Attribute(svg, rect, "x")), std::stod(Attribute(svg, rect, "y")),
                   std::stod(Attribute(svg, rect, "width")), std::stod(Attribute(svg, rect, "height")),
                   std::stoul(Attribute(svg, rect, "data-ticks"))});
  }
  return out;
}

// Truncates the coordinates to a column and row of the tightly packed RGBA buffer and drops the
// alpha, as Colours does. Nothing is range-checked: x and y must lie inside the picture.
uint32_t Pixel(const Picture& p, double x, double y) {
  const size_t i = (static_cast<size_t>(y) * p.width + static_cast<size_t>(x)) * 4;
  return uint32_t{p.rgba[i]} << 16 | uint32_t{p.rgba[i + 1]} << 8 | p.rgba[i + 2];
}

// Each box is as wide as its ticks' part of all, on the SVG and on the
// picture rsvg-convert makes of it, and says its region, ms and shares.
TEST_F(Report, FoldedPathsAreAFlameChartWhoseBoxesAreTheirTicksWide) {
  Write("f.txt", kFolded);
  const Run r = Report_({"f.txt", "-o", "f.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string svg = ReadFile(work_ / "f.svg");
  // The plot leaves a margin of 20 on each side, so a box of 600 ticks out of 1000 is 0.6 * (width
  // - 40) wide.
  const double width = std::stod(Attribute(svg, svg.find("<svg"), "width")), plot = width - 40;
  const std::vector<Box> boxes = Boxes(svg);
  ASSERT_EQ(boxes.size(), 7u) << "all, Root Node, Frame, Render, Idle, Update, Sprites";
  std::set<std::string> titles;
  for (const Box& b : boxes) {
    titles.insert(b.title);
    EXPECT_NEAR(b.width, plot * b.ticks / 1000.0, 0.01) << b.title;
  }
  // A region's total includes what runs below it and its own share does not: Render has 100 ticks
  // itself and 600 in Sprites, so 700 in total.
  for (const char* t :
       {"all: 1000 ms, total 100.0 %, own 0.0 % (0 ms)", "Render: 700 ms, total 70.0 %, own 10.0 % (100 ms)",
        "Sprites: 600 ms, total 60.0 %, own 60.0 % (600 ms)", "Update: 50 ms, total 5.0 %, own 5.0 % (50 ms)"})
    EXPECT_TRUE(titles.count(t)) << t << "\n" << svg;
  EXPECT_NE(svg.find(">Sprites 60.0 % (600 ms)</text>"), std::string::npos) << "a box that has room is labelled";
  const Picture p = Render("f.svg");
  // One SVG unit must be one pixel, or the boxes' coordinates could not be used to look up pixels
  // below.
  ASSERT_EQ(p.width, static_cast<unsigned>(width));
  for (const Box& b : boxes) {
    const double y = b.y + 2.5;  // above the label's letters
    // Sampled a little inside the box, away from its edge. The fill is read as hexadecimal after
    // its '#'.
    EXPECT_EQ(Pixel(p, b.x + 2, y), std::stoul(b.fill.substr(1), nullptr, 16)) << b.title << ": its left end";
    EXPECT_EQ(Pixel(p, b.x + b.width - 2.5, y), std::stoul(b.fill.substr(1), nullptr, 16))
        << b.title << ": its right end";
    // A box that ends at the plot's right margin has no neighbour to tell apart. For the others
    // the next pixel must differ, so boxes side by side need different fills.
    if (b.x + b.width + 2 < width - 20) {
      EXPECT_NE(Pixel(p, b.x + b.width + 2, y), std::stoul(b.fill.substr(1), nullptr, 16))
          << b.title << ": past its end";
    }
  }
}

TEST_F(Report, TheTextOfFoldedPathsIsTheTreeByTotal) {
  Write("f.txt", kFolded);
  const Run r = Report_({"f.txt", "--text"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Children are ordered by total, largest first, so Idle (250) comes before Update (50) and each
  // level is indented by two more spaces.
  EXPECT_EQ(r.out,
            "paths: f.txt (1000 ticks of 1 ms, 1000 ms in all)\n"
            "\n"
            "region           total ms    total      own ms      own\n"
            "Root Node            1000  100.0 %           0    0.0 %\n"
            "  Frame              1000  100.0 %           0    0.0 %\n"
            "    Render            700   70.0 %         100   10.0 %\n"
            "      Sprites         600   60.0 %         600   60.0 %\n"
            "    Idle              250   25.0 %         250   25.0 %\n"
            "    Update             50    5.0 %          50    5.0 %\n");
  // --tick 10 makes each tick 10 ms: Idle's 250 ticks become 2500 ms while its share stays at 25.0
  // %.
  const Run slow = Report_({"f.txt", "--text", "--tick", "10"});
  EXPECT_NE(slow.out.find("    Idle             2500   25.0 %        2500   25.0 %\n"), std::string::npos) << slow.out;
}

// --hide leaves a region out of each kind of input and rescales the rest.
TEST_F(Report, HideLeavesARegionOutAndRescalesTheRest) {
  Write("f.txt", kFolded);
  Write("t.csv", "seconds,ticks,A,Idle\n1.00,1000,20.0,80.0\n2.00,500,60.0,40.0\n");
  // Shares are taken of what is left. Without Idle 750 ticks remain, so Render is 700 / 750 = 93.3
  // % and its own part 100 / 750 = 13.3 %. Without Physics a.log keeps 10 + 30, so Root Node is 10
  // / 40 = 25.0 %.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::vector<std::string> gone;
  } cases[] = {
      {{"f.txt", "--text", "--hide", "Idle"},
       {"(750 ticks of 1 ms, 750 ms in all; without Idle (250 ticks), the rest rescaled)",
        "    Render            700   93.3 %         100   13.3 %\n", "    Update             50    6.7 %"},
       {"    Idle "}},
      {{"f.txt", "--text", "--hide=Idle", "--hide", "Update"},
       {"without Idle and Update (300 ticks)", "  Frame               700  100.0 %"},
       {"    Idle ", "    Update "}},
      {{"a.log", "--text", "--hide", "Physics"},
       {"Root Node         25.0 %\n", "Render            75.0 %\n", "without Physics: the other shares rescaled"},
       {"\nPhysics "}},
  };
  for (const auto& c : cases) {
    const Run r = Report_(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The indent or line feed in these strings matches a table row and not the heading, which
    // still names the hidden region.
    for (const std::string& row : c.gone) EXPECT_EQ(r.out.find(row), std::string::npos) << row << "\n" << r.out;
  }
  // The timeline without Idle: A fills each second, 200 + 300 ms of it.
  const Run t = Report_({"--timeline", "t.csv", "--hide", "Idle", "-o", "t.svg"});
  ASSERT_EQ(t.status, 0) << t.out;
  const std::string svg = ReadFile(work_ / "t.svg");
  EXPECT_NE(svg.find(">A 100.0 % (500 ms)<"), std::string::npos) << svg;
  // The ">" limits this to a text that begins with Idle, since the note checked next has the name
  // further in.
  EXPECT_EQ(svg.find(">Idle"), std::string::npos);
  EXPECT_NE(svg.find("without Idle (the rest rescaled)"), std::string::npos);
  const Picture p = Render("t.svg");
  EXPECT_TRUE(Has(p, 0x3b6fb6));
  EXPECT_FALSE(Has(p, 0xe08a2c)) << "no area for Idle";
}

// Each chart is as wide as its longest text: a long path in the title, a
// long region name in a legend, reach no edge of the picture.
TEST_F(Report, EveryChartIsAsWideAsItsLongestText) {
  const std::string longName(150, 'n');
  const std::string longPath = "deep/" + longName + ".log";
  // Write makes no directories, so this one has to exist first.
  fs::create_directories(work_ / "deep");
  Write(longPath, Log(longPath, 2000, {{"Root Node", 40}, {"Render", 60}}));
  Write("deep/" + longName + ".txt", kFolded);
  Write("t.csv",
        "seconds,ticks,A region with a name far longer than the legend ever had room for,B\n1.00,1000,50.0,50.0\n");
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{longPath, "-o", "x.svg"}, "RUNGAUGE profile: " + longPath},
      {{"deep/" + longName + ".txt", "-o", "x.svg"}, "RUNGAUGE paths: deep/" + longName + ".txt"},
      {{"--timeline", "t.csv", "-o", "x.svg"}, "A region with a name far longer than the legend ever had room for"},
  };
  for (const auto& c : cases) {
    const Run r = Report_(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string svg = ReadFile(work_ / "x.svg");
    EXPECT_NE(svg.find(c.text), std::string::npos) << "whole, not cut";
    const Picture p = Render("x.svg");
    // This also guards the loop below: with an empty picture p.width - 8 would wrap round to a
    // huge unsigned number.
    ASSERT_GT(p.width, 820u) << c.text;
    // The text ends inside the picture: the last 8 columns are white.
    for (unsigned y = 0; y < p.height; ++y)
      for (unsigned x = p.width - 8; x < p.width; ++x)
        ASSERT_EQ(Pixel(p, x, y), 0xffffffu) << c.text << ": something reaches the edge at " << x << "," << y;
  }
}

// The session's events are marks across the timeline at their time.
TEST_F(Report, TheTimelineMarksTheSessionsEvents) {
  // Event rows stand between the samples and must not count as samples: A is (50 + 20 + 50 + 50) /
  // 4 = 42.5 %, and 500 + 200 + 500 + 500 = 1700 ms.
  Write("t.csv",
        "seconds,ticks,A,B\n1.00,1000,50.0,50.0\nevent,1.50,cover screen shown\n2.00,1000,20.0,80.0\n"
        "event,2.50,cover screen gone\n3.00,1000,50.0,50.0\nevent,3.00,counts cleared\n4.00,1000,50.0,50.0\n");
  const Run r = Report_({"--timeline", "t.csv", "-o", "t.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string svg = ReadFile(work_ / "t.svg");
  for (const char* label : {">cover screen shown<", ">cover screen gone<", ">counts cleared<", ">A 42.5 % (1700 ms)<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  const Picture p = Render("t.svg");
  size_t at = 0;
  for (const double seconds : {1.5, 2.5, 3.0}) {
    // Searching from at + 1 moves on to the next mark, so the marks are expected in order of time.
    at = svg.find("<line class=\"event\"", at + 1);
    ASSERT_NE(at, std::string::npos);
    const double x = std::stod(Attribute(svg, at, "x1"));
    // The plot starts at x = 70 and its 560 units span the 4 s, so the marks belong at 280, 420
    // and 490.
    EXPECT_NEAR(x, 70 + 560 * seconds / 4, 0.05);
    // Dashed: somewhere along the plot's middle the mark's own dark colour.
    bool dark = false;
    // A single row could fall in a gap between two dashes, so 40 rows are tried and one hit is
    // enough.
    for (double y = 250; y < 290; ++y) dark |= Pixel(p, x, y) == 0x101010;
    EXPECT_TRUE(dark) << "a mark at " << seconds << " s";
  }
}

TEST_F(Report, WhatItCannotReadIsOneLineNamingTheFileAndLine) {
  std::string bad = Log("c.log", 1000, {{"Root Node", 100}});
  // Letters O in place of the zeros keep the row's width, so the digits are all that is wrong with
  // it.
  bad.replace(bad.find("[100%]"), 6, "[1OO%]");
  Write("c.log", bad);
  Write("t.csv", "seconds,A,B\n1,50,50\n2,50\n");
  Write("u.csv", "time,A\n1,100\n");
  Write("bad.txt", "A;B 10\nA;;B 5\n");
  Write("e.csv", "seconds,A\n1,100\nevent,1.5\n");
  // Some cases have two faults, which pins the order of the checks. bad.txt together with a.log is
  // refused for the number of files, not for its second line, and --timeline with a log is refused
  // before the short third row of t.csv is reported.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"a.log", "c.log", "-o", "x.svg"},
       "rungauge-report: c.log:9: region 0: not a histogram row (\"#NN\", regions in order, a 16-column name, "
       "\"[PPP%]: \" and a bar)\n"},
      {{"none.log", "-o", "x.svg"}, "rungauge-report: none.log cannot be read: No such file or directory\n"},
      {{"--timeline", "t.csv", "-o", "x.svg"},
       "rungauge-report: t.csv:3: the row has not one value for each region and the time\n"},
      {{"--timeline", "u.csv", "-o", "x.svg"},
       "rungauge-report: u.csv:1: not a timeline: the header is not \"seconds,REGION,...\"\n"},
      {{"bad.txt", "-o", "x.svg"},
       "rungauge-report: bad.txt:2: not a line of folded paths (\"REGION;REGION;... TICKS\")\n"},
      {{"bad.txt", "a.log", "-o", "x.svg"}, "rungauge-report: folded paths are drawn one file at a time (got 2)\n"},
      {{"--timeline", "e.csv", "-o", "x.svg"}, "rungauge-report: e.csv:3: an event row is \"event,SECONDS,WHAT\"\n"},
      {{"a.log"}, "rungauge-report: needs --out FILE.svg for the chart (or --text for a table)\n"},
      {{}, "rungauge-report: needs a LOG, or --timeline FILE.csv (see rungauge-report --help)\n"},
      {{"--timeline", "t.csv", "a.log", "-o", "x.svg"}, "rungauge-report: --timeline takes no log (got 'a.log')\n"},
      {{"a.log", "-o", "no/x.svg"}, "rungauge-report: --out no/x.svg cannot be written: no directory no\n"},
      {{"a.log", "-o", "x.png"}, "rungauge-report: --out takes a file name ending in .svg, not 'x.png'\n"},
      {{"-x"}, "rungauge-report: unknown option '-x' (see rungauge-report --help)\n"},
  };
  for (const auto& c : cases) {
    const Run r = Report_(c.args);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.line);
  }
  // Looked at once after the loop, so it covers the cases together, including the first, where
  // a.log is good and only the second log is refused.
  EXPECT_FALSE(fs::exists(work_ / "x.svg")) << "nothing written";
  EXPECT_FALSE(fs::exists(work_ / "x.png")) << "nothing written";
}

TEST_F(Report, HelpVersionAndAChartWrittenThroughALink) {
  // Status 1 shows that -o took the next word as its value; read as an option, --help would have
  // given 0.
  const Run help = Report_({"-o", "--help"});  // "--help" here is the chart's name
  EXPECT_EQ(help.status, 1) << help.out;
  const Run h = Report_({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("usage: rungauge-report [options] [LOG...]\n", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("  -o, --out FILE.svg"), std::string::npos) << h.out;
  const Run v = Report_({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("rungauge-report ", 0), 0u);

  Write("chart.svg", "old");
  fs::create_symlink("chart.svg", work_ / "link.svg");
  const Run r = Report_({"a.log", "-o", "link.svg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(work_ / "link.svg"));
  // The new chart begins at the first byte of the link's target, so the old text was replaced and
  // not added to.
  EXPECT_EQ(ReadFile(work_ / "chart.svg").rfind("<?xml", 0), 0u);
}

}  // namespace
