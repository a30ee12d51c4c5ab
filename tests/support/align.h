// A recording lined up with the sound it should hold: a sound server plays
// what it is given a latency late, so a recording of its sink is compared
// with the expected samples from the offset where they fit best.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testing_support {

// The mean absolute difference between expected(k) and the recording's
// sample k + shift, over k in [from, from + n).
template <class Expected>
double MeanError(const std::vector<uint8_t>& rec, int64_t shift, uint32_t from, uint32_t n, const Expected& expected) {
  double sum = 0;
  for (uint32_t k = from; k < from + n; ++k)
    sum += std::abs(int{rec[static_cast<size_t>(k + shift)]} - int{expected(k)});
  return sum / n;
}

// Where to look: the expected run is `length` samples long and is matched
// on [from, from + n), from `before` samples before the recording's first
// sound (8 levels off silence) to `after` samples past it.
struct AlignSearch {
  uint32_t length, from, n;
  int64_t before, after;
};

struct Alignment {
  int64_t shift = 0;   // a recording's index less the expected one
  double error = 1e9;  // MeanError at that shift
};

// The shift of least MeanError; the test fails (use ASSERT_NO_FATAL_FAILURE)
// when the recording from its first sound cannot hold the whole run.
template <class Expected>
void Align(const std::vector<uint8_t>& rec, const Expected& expected, const AlignSearch& search, Alignment* found) {
  size_t r0 = 0;
  while (r0 < rec.size() && std::abs(rec[r0] - 128) < 8) ++r0;
  ASSERT_LT(r0 + search.length, rec.size() + search.from) << "the recording holds the whole run";
  const int64_t first = static_cast<int64_t>(r0), size = static_cast<int64_t>(rec.size());
  for (int64_t at = std::max<int64_t>(0, first - search.before); at < first + search.after && at + search.n <= size;
       ++at) {
    const int64_t shift = at - search.from;
    if (const double e = MeanError(rec, shift, search.from, search.n, expected); e < found->error) *found = {shift, e};
  }
}

}  // namespace testing_support
