#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "backends/sim/sim.h"

namespace w31::sim {
namespace {

struct State {
  std::mutex lock;
  std::vector<std::string> journal;
  std::vector<std::string> failures;
};

// Never destroyed: devices may journal from unload hooks at process exit.
State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

void Record(std::string entry) {
  std::lock_guard lock(S().lock);
  S().journal.push_back(std::move(entry));
}

std::vector<std::string> Journal() {
  std::lock_guard lock(S().lock);
  return S().journal;
}

std::vector<std::string> Calls(std::string_view name) {
  std::lock_guard lock(S().lock);
  std::vector<std::string> out;
  for (const std::string& e : S().journal) {
    if (std::string_view(e).substr(0, e.find('(')) == name) out.push_back(e);
  }
  return out;
}

void ClearJournal() {
  std::lock_guard lock(S().lock);
  S().journal.clear();
}

void FailNext(std::string_view function) {
  std::lock_guard lock(S().lock);
  S().failures.emplace_back(function);
}

bool TakeFailure(std::string_view function) {
  std::lock_guard lock(S().lock);
  auto& f = S().failures;
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (*it == function) {
      f.erase(it);
      return true;
    }
  }
  return false;
}

void Reset() {
  std::lock_guard lock(S().lock);
  S().journal.clear();
  S().failures.clear();
}

std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace w31::sim
