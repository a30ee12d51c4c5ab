// The host's profile: RUNGAUGE reached the way a host reaches a library,
// loaded with LoadLibrary and its entries taken with GetProcAddress by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace host {

// The frame loop's regions, nested as the loop nests them:
// Frame > Update, Render > (Sprites, Overlay), Present, Idle.
enum Region : uint16_t { kFrame = 1, kUpdate, kRender, kSprites, kOverlay, kPresent, kIdle };

// What a results log says.
struct ProfileLog {
  struct Row {
    int region = 0;
    std::string name;
    int percent = 0;
    int bar = 0;  // letters X, 100 for the busiest named region
  };
  unsigned granularityMs = 0;
  double seconds = 0;
  unsigned long ticks = 0;
  std::vector<Row> rows;
};
// Reads a log's text (CR LF lines); false when it is not one.
bool ParseProfileLog(const std::string& text, ProfileLog* out);

class Profiler {
 public:
  Profiler() = default;
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Loads the library, takes its entries and names the regions.
  bool Load(std::string* error);
  // A run of at most maxSeconds with 1 ms ticks; false when the timer's
  // capabilities cannot be read (the loop then runs unprofiled).
  bool Start(uint32_t maxSeconds);
  void Stop();
  bool running() const { return running_; }

  void Begin(Region r) const { begin_(r); }
  void End() const { end_(); }

  // The library has no live read-out: a host that wants figures while it
  // runs writes the log to a file of its own, reads it back and starts a new
  // run (the counts carry on from run to run, so the shares cover the whole
  // session, or the time since ResetCounts). Returns false when the log
  // could not be read back.
  bool Refresh(ProfileLog* now);
  void ResetCounts() const { resetCounters_(); }

  // Writes the log to path (stopping the run) and reads it back: *text is
  // the file as written.
  bool WriteLog(const std::string& path, std::string* text, std::string* error);
  // True when the last run used up its budget before it was stopped.
  static bool BudgetSpent(const ProfileLog& log, uint32_t maxSeconds);
  uint32_t maxSeconds() const { return maxSeconds_; }

 private:
  using Begin_t = void (*)(uint16_t);
  using Void_t = void (*)();
  using Start_t = int16_t (*)(uint32_t, uint16_t);
  using Log_t = void (*)(const char*);
  using Name_t = void (*)(uint16_t, const char*);

  HINSTANCE lib_ = 0;
  Begin_t begin_ = nullptr;
  Void_t end_ = nullptr, stop_ = nullptr, resetCounters_ = nullptr;
  Start_t start_ = nullptr;
  Log_t log_ = nullptr;
  Name_t name_ = nullptr;
  bool running_ = false;
  uint32_t maxSeconds_ = 0;
  std::string scratchDir_;  // a private directory for the live read-out's file
};

// Brackets a scope with a region.
class Scope {
 public:
  Scope(const Profiler& p, Region r) : p_(p) { p_.Begin(r); }
  ~Scope() { p_.End(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Profiler& p_;
};

}  // namespace host
