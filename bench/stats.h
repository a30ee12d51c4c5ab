// The least of a benchmark's repetitions, reported as "_min" beside Google
// Benchmark's mean, median and stddev: on a shared machine the time least
// disturbed by other work.
#pragma once

#include <algorithm>
#include <vector>

inline double LeastOf(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
