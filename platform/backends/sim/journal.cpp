// The simulated backend's journal and fault injection, registered on the
// layer's trace sink and fault hook.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backends/sim/sim_internal.h"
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
  uint32_t skip = 0;  // calls of that name to let through first
};
Failure g_failures[kFailures];

// Names are the callers' string literals: kept by pointer.
constexpr int kAskers = 64;
struct Asker {
  std::atomic<const char*> name{nullptr};
  std::atomic<uint32_t> count{0};
};
Asker g_askers[kAskers];

void NoteAsker(const char* call) {
  for (Asker& a : g_askers) {
    const char* seen = a.name.load(std::memory_order_acquire);
    if (!seen) {
      if (a.name.compare_exchange_strong(seen, call)) seen = call;
    }
    if (seen == call || std::strcmp(seen, call) == 0) {
      a.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

bool Hook(const char* call) {
  NoteAsker(call);
  for (Failure& f : g_failures) {
    int armed = kArmed;
    if (!f.state.compare_exchange_strong(armed, kTesting, std::memory_order_acquire)) continue;
    bool fail = false;
    if (std::strcmp(f.name, call) == 0) {
      if (f.skip == 0)
        fail = true;
      else
        --f.skip;
    }
    f.state.store(fail ? kFree : kArmed, std::memory_order_release);
    if (fail) return true;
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

bool FailNext(std::string_view function, uint32_t after) {
  if (function.size() >= kNameLength) return false;
  for (Failure& f : g_failures) {
    int free = kFree;
    if (!f.state.compare_exchange_strong(free, kFilling)) continue;
    std::memcpy(f.name, function.data(), function.size());
    f.name[function.size()] = 0;
    f.skip = after;
    f.state.store(kArmed, std::memory_order_release);
    return true;
  }
  return false;
}

std::vector<std::string> FailurePoints() {
  std::vector<std::string> out;
  for (Asker& a : g_askers)
    if (const char* n = a.name.load(std::memory_order_acquire)) out.emplace_back(n);
  return out;
}

uint32_t PendingFailures() {
  uint32_t n = 0;
  for (Failure& f : g_failures) n += f.state.load(std::memory_order_acquire) != kFree;
  return n;
}

uint32_t TimesAsked(std::string_view function) {
  for (Asker& a : g_askers) {
    const char* n = a.name.load(std::memory_order_acquire);
    if (n && function == n) return a.count.load(std::memory_order_relaxed);
  }
  return 0;
}

void Reset() {
  trace::SetSink(&Sink);
  fault::SetHook(&Hook);
  for (Failure& f : g_failures) f.state.store(kFree);
  for (Asker& a : g_askers) {
    a.name.store(nullptr);
    a.count.store(0);
  }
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
