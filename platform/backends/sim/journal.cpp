// The simulated backend's journal and fault injection, registered on the
// layer's trace sink and fault hook.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backends/sim/sim.h"
#include "kernel/hooks_internal.h"

namespace w31::sim {
namespace {

struct State {
  std::mutex lock;
  std::vector<std::string> journal;
};

// Never destroyed: devices may journal from unload hooks at process exit.
State& S() {
  static State* s = new State;
  return *s;
}

// Pending failures, and the names of the calls that asked: both read by the
// fault hook, which may run at interrupt time, so plain atomics and fixed
// arrays without a lock.
constexpr int kFailures = 16;
constexpr int kNameLength = 48;
enum : int { kFree, kFilling, kArmed, kTesting };
struct Failure {
  std::atomic<int> state{kFree};
  char name[kNameLength] = {};
};
Failure g_failures[kFailures];

constexpr int kAskers = 64;
std::atomic<const char*> g_askers[kAskers];

void NoteAsker(const char* call) {
  for (auto& slot : g_askers) {
    const char* seen = slot.load(std::memory_order_acquire);
    if (seen == call || (seen && std::strcmp(seen, call) == 0)) return;
    if (!seen) {
      const char* expected = nullptr;
      if (slot.compare_exchange_strong(expected, call)) return;
      if (expected == call || std::strcmp(expected, call) == 0) return;
    }
  }
}

bool Hook(const char* call) {
  NoteAsker(call);
  for (Failure& f : g_failures) {
    int armed = kArmed;
    if (!f.state.compare_exchange_strong(armed, kTesting, std::memory_order_acquire)) continue;
    const bool match = std::strcmp(f.name, call) == 0;
    f.state.store(match ? kFree : kArmed, std::memory_order_release);
    if (match) return true;
  }
  return false;
}

void Sink(const char*, const char* text) {
  std::lock_guard lock(S().lock);
  S().journal.emplace_back(text);
}

}  // namespace

void Record(std::string entry) {
  trace::Drain();
  std::lock_guard lock(S().lock);
  S().journal.push_back(std::move(entry));
}

std::vector<std::string> Journal() {
  trace::Drain();
  std::lock_guard lock(S().lock);
  return S().journal;
}

std::vector<std::string> Calls(std::string_view name) {
  trace::Drain();
  std::lock_guard lock(S().lock);
  std::vector<std::string> out;
  for (const std::string& e : S().journal) {
    if (std::string_view(e).substr(0, e.find('(')) == name) out.push_back(e);
  }
  return out;
}

void ClearJournal() {
  trace::Drain();
  std::lock_guard lock(S().lock);
  S().journal.clear();
}

bool FailNext(std::string_view function) {
  if (function.size() >= kNameLength) return false;
  for (Failure& f : g_failures) {
    int free = kFree;
    if (!f.state.compare_exchange_strong(free, kFilling)) continue;
    std::memcpy(f.name, function.data(), function.size());
    f.name[function.size()] = 0;
    f.state.store(kArmed, std::memory_order_release);
    return true;
  }
  return false;
}

std::vector<std::string> FailurePoints() {
  std::vector<std::string> out;
  for (auto& slot : g_askers)
    if (const char* n = slot.load(std::memory_order_acquire)) out.emplace_back(n);
  return out;
}

void Reset() {
  trace::SetSink(&Sink);
  fault::SetHook(&Hook);
  for (Failure& f : g_failures) f.state.store(kFree);
  for (auto& slot : g_askers) slot.store(nullptr);
  std::lock_guard lock(S().lock);
  S().journal.clear();
}

void Detach() {
  trace::SetSink(nullptr);
  fault::SetHook(nullptr);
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
