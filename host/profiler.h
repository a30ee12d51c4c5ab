// The host's profile: RUNGAUGE reached the way a host reaches a library,
// loaded with LoadLibrary and its entries taken with GetProcAddress by name.
// One run covers the whole session; the live bars and the timeline come from
// read-outs of the counts, which neither stop nor disturb it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "w31/kernel.h"
#include "rungauge/rungauge.h"

namespace host {

// The frame loop's regions, nested as the loop nests them:
// Frame > Update, Render > (Sprites, Overlay), Present, Idle.
enum Region : uint16_t { kFrame = 1, kUpdate, kRender, kSprites, kOverlay, kPresent, kIdle };

// A named region's share of the ticks, as the log computes it.
struct Share {
  std::string name;
  int percent = 0;  // its own ticks
  int total = 0;    // the ticks it was open for, the regions inside it included
};

class Profiler {
 public:
  Profiler() = default;
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Loads the library, takes its entries and names the regions.
  bool Load(std::string* error);
  // A run of at most maxSeconds with 1 ms ticks; false when no timer could
  // be made (the loop then runs unprofiled).
  bool Start(uint32_t maxSeconds);
  bool running() const { return running_; }

  void Begin(Region r) const { begin_(r); }
  void End() const { end_(); }

  // The counts as they stand; all zero before Load.
  RGAUGECOUNTS Read() const;
  // The paths and totals as they stand; all zero before Load.
  RGAUGEPATHS ReadPaths() const;
  // The named regions' shares of every tick charged since the counts were
  // last cleared, in region order; with paths, their totals too.
  static std::vector<Share> Shares(const RGAUGECOUNTS& c, const RGAUGEPATHS* paths = nullptr);
  void ResetCounts() const { resetCounters_(); }

  // Writes the log to path (stopping the run), through whatever the path
  // names. A regular file is read back: *text is the file as written, and a
  // log that is not there whole, or not this run's, is an error. A FIFO or
  // device is not read back (*text stays empty).
  bool WriteLog(const std::string& path, std::string* text, std::string* error);
  // True when the run used up its budget before it was stopped.
  bool BudgetSpent() const;
  uint32_t maxSeconds() const { return maxSeconds_; }

 private:
  using Begin_t = void (*)(uint16_t);
  using Void_t = void (*)();
  using Start_t = int16_t (*)(uint32_t, uint16_t);
  using Log_t = void (*)(const char*);
  using Name_t = void (*)(uint16_t, const char*);
  using Read_t = int16_t (*)(RGAUGECOUNTS*);
  using ReadPaths_t = int16_t (*)(RGAUGEPATHS*);

  HINSTANCE lib_ = 0;
  Begin_t begin_ = nullptr;
  Void_t end_ = nullptr, resetCounters_ = nullptr;
  Start_t start_ = nullptr;
  Log_t log_ = nullptr;
  Name_t name_ = nullptr;
  Read_t read_ = nullptr;
  ReadPaths_t readPaths_ = nullptr;
  bool running_ = false;
  uint32_t maxSeconds_ = 0;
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

// --timeline FILE.csv: one row a second of the ticks charged in that second
// and each named region's share of them, from read-outs: the counts the log
// is made of. Each row is written and flushed as its second ends, so a
// session that is killed leaves every row it finished. The file is written
// through (a regular file emptied first, a FIFO or device as it is).
class Timeline {
 public:
  Timeline() = default;
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  bool Open(const std::string& path, std::string* error);
  explicit operator bool() const { return file_ != nullptr; }
  // A row for what was charged since the last row, up to now, for the
  // second that ends at seconds; the first call writes the header of the
  // regions named then. Each row holds the ticks charged in its second,
  // then each region's share of them.
  void Add(double seconds, const RGAUGECOUNTS& now);
  // The counts just before they are cleared: the row of the second they
  // are cleared in still holds what was charged in it before the clear.
  void Clearing(const RGAUGECOUNTS& before);
  // An event row at seconds: "event,SECONDS,WHAT".
  void Event(double seconds, const char* what, const RGAUGECOUNTS& now);
  // The session's last part, shorter than a second, ending at seconds: a
  // row when it lasted kShortestLast or more and any tick was charged in it.
  void AddLast(double seconds, const RGAUGECOUNTS& now);
  // Flushes and closes; false (with *error) when a write failed.
  bool Close(std::string* error);

 private:
  // Every line of the file goes out here, and is flushed at once.
  void WriteLine(const std::string& line);

  void Header(const RGAUGECOUNTS& now);
  FILE* file_ = nullptr;
  std::string path_;
  std::vector<uint16_t> regions_;  // the columns
  static constexpr double kShortestLast = 0.05;
  RGAUGECOUNTS last_{};
  RGAUGECOUNTS carry_{};    // charged in this second before a clear
  double lastSeconds_ = 0;  // where the last row ended
  bool failed_ = false;
  int error_ = 0;  // the errno of the first write that failed
};

// --folded FILE: the session's paths in folded-stack text, one a line,
// "Root Node;Frame;Render;Sprites 9213", counts in ticks. Paths are added up
// over the session: each read before the counts are cleared, and at the end.
class FoldedPaths {
 public:
  void Add(const RGAUGEPATHS& p, const RGAUGECOUNTS& names);
  // Writes every path with ticks, then "(other paths) N" for the ticks past
  // the table and "(between regions) N" for the run's ticks charged to no
  // region (duration, the run's ticks, less the charged), through whatever
  // path names; false (with *error) when it could not be written whole.
  bool Write(const std::string& path, uint32_t duration, std::string* error) const;

 private:
  std::map<std::string, uint64_t> ticks_;
  std::vector<std::string> order_;  // first met first
  uint64_t overflow_ = 0;
};

}  // namespace host
