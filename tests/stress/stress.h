// Shared by the stress programs: a deadline that ends a run by itself, and
// the one line of figures each run prints for ./run stress.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace stress {

class Deadline {
 public:
  explicit Deadline(std::chrono::seconds budget) : end_(std::chrono::steady_clock::now() + budget) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

class Stopwatch {
 public:
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// "stress: <what>: <figures>", on standard output.
inline void Figures(const std::string& what, const std::string& figures) {
  std::printf("stress: %s: %s\n", what.c_str(), figures.c_str());
  std::fflush(stdout);
}

}  // namespace stress
