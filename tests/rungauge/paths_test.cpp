// The paths and totals on the simulated timer: scripted nestings, against a
// model that keeps the stack as a list and counts each tick for its path and
// for every region on it, the table's room and its overflow included.
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rungauge/fixture.h"

namespace {

using namespace rungauge_test;
using Path = std::vector<uint8_t>;  // region IDs, outermost first
// Paths in order, compared element by element: GCC 12 at -O3 warns falsely
// of the byte compare that the plain operator< of two vectors inlines.
struct PathLess {
  bool operator()(const Path& a, const Path& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](uint8_t x, uint8_t y) { return x < y; });
  }
};

// What the library should hold, built from the same script.
struct Model {
  std::vector<int> stack{0};  // the node open at each level; -1 for an ID past the table
  std::vector<Path> order;    // the table's paths in the order they were added
  std::map<Path, uint32_t, PathLess> ticks;
  uint32_t overflow = 0, total[32] = {}, own[32] = {};

  Path Open() const {
    Path p;
    for (int r : stack)
      if (r >= 0) p.push_back(static_cast<uint8_t>(r));
    return p;
  }
  void Tick() {
    if (stack.back() < 0) return;  // charged to no region
    const Path p = Open();
    ++own[p.back()];
    bool full = false;
    for (size_t k = 1; k <= p.size() && !full; ++k) {
      const Path prefix(p.begin(), p.begin() + static_cast<long>(k));
      if (ticks.count(prefix)) continue;
      if (order.size() == kPaths)
        full = true;
      else
        order.push_back(prefix), ticks[prefix] = 0;
    }
    if (full)
      ++overflow;
    else
      ++ticks[p];
    for (uint8_t r : std::set<uint8_t>(p.begin(), p.end())) ++total[r];
  }
  void Clear() {
    for (auto& [p, t] : ticks) t = 0;
    overflow = 0;
    std::memset(total, 0, sizeof total);
    std::memset(own, 0, sizeof own);
  }
};

RGAUGEPATHS ReadPaths() {
  RGAUGEPATHS p;
  std::memset(&p, 0xA5, sizeof p);
  p.size = sizeof p;
  EXPECT_EQ(_RGAUGEREADPATHS(&p), 1);
  return p;
}

// The library's record against the model's, entry by entry.
void ExpectSame(const RGAUGEPATHS& got, const Model& m, const std::string& when) {
  ASSERT_EQ(got.npaths, m.order.size()) << when;
  std::vector<Path> paths;
  uint32_t sum = got.overflow;
  for (uint32_t n = 0; n < got.npaths; ++n) {
    const RGAUGEPATH& e = got.path[n];
    Path p;
    if (e.parent != RGAUGE_NOPARENT) {
      ASSERT_LT(e.parent, n) << when << ": a parent comes before its child";
      p = paths[e.parent];
    }
    p.push_back(e.region);
    EXPECT_EQ(e.depth, p.size()) << when;
    EXPECT_EQ(p, m.order[n]) << when << ": path " << n;
    EXPECT_EQ(e.ticks, m.ticks.at(m.order[n])) << when << ": path " << n;
    paths.push_back(p);
    sum += e.ticks;
  }
  for (uint32_t n = got.npaths; n < kPaths; ++n) EXPECT_EQ(got.path[n].ticks, 0u) << when;
  EXPECT_EQ(got.overflow, m.overflow) << when;
  EXPECT_EQ(sum, got.ActualTicks) << when;
  EXPECT_EQ(got.ActualTicks, ActualTicks.load()) << when;
  for (int r = 0; r < 32; ++r) {
    EXPECT_EQ(got.total[r], m.total[r]) << when << ": total of region " << r;
    EXPECT_EQ(got.own[r], m.own[r]) << when << ": own of region " << r;
    EXPECT_EQ(got.own[r], NodeArray[r].tickcount) << when;
  }
}

struct Script {
  const char* name;
  int regions;  // begins pick IDs 1 to this (and now and then one past the table)
  int deepest;  // levels a script opens at most
  int steps;
  bool overflows;  // whether it meets more paths than the table holds
};

void PrintTo(const Script& s, std::ostream* o) { *o << s.name; }

class PathsOf : public Profiler, public ::testing::WithParamInterface<Script> {};

// Random begins, ends and ticks from a fixed seed, a counter reset halfway,
// the record compared with the model's at every hundredth step and at the
// end.
TEST_P(PathsOf, ScriptedNestingGivesTheModelsPathsAndTotals) {
  const Script& s = GetParam();
  ASSERT_EQ(_RGAUGESTARTPROFILING(100000, 1), 0);
  Model m;
  std::mt19937 random(27);
  for (int step = 0; step < s.steps; ++step) {
    const unsigned roll = random() % 10;
    const int depth = static_cast<int>(m.stack.size()) - 1;
    if (roll < 4 && depth < s.deepest) {
      const int id = random() % 25 == 0 ? 40 : 1 + static_cast<int>(random() % s.regions);
      _RGAUGECODEREGIONBEGIN(static_cast<uint16_t>(id));
      m.stack.push_back(id < 32 ? id : -1);
    } else if (roll < 7 && depth > 0) {
      _RGAUGECODEREGIONEND();
      m.stack.pop_back();
    } else {
      const uint32_t n = 1 + random() % 3;
      Tick(n);
      for (uint32_t k = 0; k < n; ++k) m.Tick();
    }
    if (step == s.steps / 2) {
      _RGAUGERESETCOUNTERS();
      m.Clear();
    }
    if (step % 100 == 0) ExpectSame(ReadPaths(), m, "step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
  const RGAUGEPATHS last = ReadPaths();
  ExpectSame(last, m, "the end");
  EXPECT_EQ(last.overflow > 0, s.overflows) << "the script meets as many paths as it should";
  EXPECT_EQ(last.npaths == kPaths, s.overflows);
}

INSTANTIATE_TEST_SUITE_P(Scripts, PathsOf,
                         ::testing::Values(Script{"ThreeRegionsFourDeep", 3, 4, 4000, false},
                                           Script{"ThirtyOneRegionsEightDeep", 31, 8, 6000, true},
                                           Script{"TwoRegionsThirtyTwoDeep", 2, 32, 6000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A region open inside itself counts once in its total for each tick, its
// path once per level.
TEST_F(Profiler, ARegionInsideItselfCountsOnceInItsTotal) {
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  _RGAUGECODEREGIONBEGIN(4);
  Tick(2);
  _RGAUGECODEREGIONBEGIN(4);
  Tick(3);
  const RGAUGEPATHS p = ReadPaths();
  ASSERT_EQ(p.npaths, 3u);  // Root (no tick of its own), Root > 4, Root > 4 > 4
  EXPECT_EQ(p.path[0].ticks, 0u);
  EXPECT_EQ(p.path[1].region, 4);
  EXPECT_EQ(p.path[1].ticks, 2u);
  EXPECT_EQ(p.path[2].parent, 1);
  EXPECT_EQ(p.path[2].ticks, 3u);
  EXPECT_EQ(p.total[4], 5u);
  EXPECT_EQ(p.own[4], 5u);
  EXPECT_EQ(p.total[0], 5u);
  EXPECT_EQ(p.own[0], 0u);
}

// A reset empties the table; a counter reset keeps its paths at 0 ticks;
// ticks held off by the guard count in no path.
TEST_F(Profiler, ResetsAndTheGuardReachThePaths) {
  ASSERT_EQ(_RGAUGESTARTPROFILING(10, 1), 0);
  _RGAUGECODEREGIONBEGIN(1);
  Tick(4);
  SkipTick = 1;
  Tick(5);
  SkipTick = 0;
  RGAUGEPATHS p = ReadPaths();
  EXPECT_EQ(p.path[1].ticks, 4u);
  EXPECT_EQ(p.ActualTicks, 4u);
  _RGAUGERESETCOUNTERS();
  p = ReadPaths();
  EXPECT_EQ(p.npaths, 2u) << "the paths stay";
  EXPECT_EQ(p.path[1].ticks, 0u);
  EXPECT_EQ(p.total[1], 0u);
  _RGAUGERESET();
  EXPECT_EQ(ReadPaths().npaths, 0u);
}

TEST_F(Profiler, APathsReadOutRefusesANullOrShortRecord) {
  EXPECT_EQ(_RGAUGEREADPATHS(nullptr), 0);
  RGAUGEPATHS p;
  std::memset(&p, 0x5A, sizeof p);
  p.size = sizeof p - 1;
  EXPECT_EQ(_RGAUGEREADPATHS(&p), 0);
  EXPECT_EQ(p.npaths, 0x5A5A5A5Au) << "nothing written";
}

}  // namespace
