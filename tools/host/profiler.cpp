#include "profiler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rgaugelog.h"

namespace host {
namespace {

// The names stay valid for the whole run: the library keeps the pointers and
// reads the strings only when it writes a log.
const char* const kRegionNames[] = {nullptr, "Frame", "Update", "Render", "Sprites", "Overlay", "Present", "Idle"};

template <typename F>
bool Take(HINSTANCE lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(GetProcAddress(lib, name));
  return *out != nullptr;
}


// Whether a log read back holds the figures of the counts it was written
// from: a stale file that the library could not open shows other figures.
bool Matches(const rgaugelog::Log& log, const std::string& path, const RGAUGECOUNTS& c) {
  const std::vector<Share> shares = Profiler::Shares(c);
  if (log.title != path || log.ticks != c.Duration || log.granularityMs != c.Granularity ||
      log.rows.size() != shares.size())
    return false;
  for (size_t k = 0; k < shares.size(); ++k)
    if (static_cast<int>(log.rows[k].percent) != shares[k].percent) return false;
  return true;
}

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string Field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

Profiler::~Profiler() {
  if (lib_) FreeLibrary(lib_);  // its unload entry stops a running timer
}

bool Profiler::Load(std::string* error) {
  lib_ = LoadLibrary("RUNGAUGE");
  if (lib_ < 32) {
    lib_ = 0;
    *error = "cannot load the RUNGAUGE library (librungauge.so.1)";
    return false;
  }
  Void_t stop = nullptr;
  if (!Take(lib_, "_RGAUGECODEREGIONBEGIN", &begin_) || !Take(lib_, "_RGAUGECODEREGIONEND", &end_) ||
      !Take(lib_, "_RGAUGESTOPPROFILING", &stop) || !Take(lib_, "_RGAUGERESETCOUNTERS", &resetCounters_) ||
      !Take(lib_, "_RGAUGESTARTPROFILING", &start_) || !Take(lib_, "_RGAUGELOGRESULTS", &log_) ||
      !Take(lib_, "_RGAUGEASSIGNREGIONNAME", &name_) || !Take(lib_, "_RGAUGEREADCOUNTS", &read_)) {
    *error = "the RUNGAUGE library lacks an entry";
    return false;
  }
  for (uint16_t r = kFrame; r <= kIdle; ++r) name_(r, kRegionNames[r]);
  return true;
}

bool Profiler::Start(uint32_t maxSeconds) {
  maxSeconds_ = maxSeconds;
  running_ = start_(maxSeconds, 1) == 0;
  return running_;
}

RGAUGECOUNTS Profiler::Read() const {
  RGAUGECOUNTS c{};
  if (read_) read_(&c);
  return c;
}

std::vector<Share> Profiler::Shares(const RGAUGECOUNTS& c) {
  std::vector<Share> out;
  for (uint16_t n = 0; n < 32; ++n) {
    if (!c.nameptr[n]) continue;
    // The log's arithmetic: 32 bits, truncated, 0 when nothing was charged.
    const uint32_t percent = c.ActualTicks ? c.tickcount[n] * 100u / c.ActualTicks : 0;
    out.push_back({c.nameptr[n], static_cast<int>(percent)});
  }
  return out;
}

bool Profiler::WriteLog(const std::string& path, std::string* text, std::string* error) {
  // The library says nothing when it cannot write. The layer kept what
  // became of its bytes (a full device, a FIFO whose reader left); a
  // regular file is also read back, which finds a log that another run
  // wrote over it.
  text->clear();
  log_(path.c_str());
  running_ = false;
  if (const std::string why = w31::LastFileError(); !why.empty()) {
    *error = "cannot write the profile log " + path + ": " + why;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot write the profile log " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;
  const RGAUGECOUNTS c = Read();
  rgaugelog::Log log;
  std::string why;
  if (!rgaugelog::ReadFile(path, &log, &why, text)) {
    const std::string full = rgaugelog::WhyShort(path);
    *error = "cannot write the profile log " + path + (full.empty() ? " (" + why + ")" : ": " + full);
    return false;
  }
  if (!Matches(log, path, c)) {
    *error = "cannot write the profile log " + path + ": the file holds another run's log";
    return false;
  }
  return true;
}

bool Profiler::BudgetSpent() const {
  const RGAUGECOUNTS c = Read();
  return rgaugelog::BudgetSpent(c.Duration, maxSeconds_, c.Granularity);
}

Timeline::~Timeline() {
  if (file_) std::fclose(file_);
}

bool Timeline::Open(const std::string& path, std::string* error) {
  // "w": a regular file is emptied in place; a link's target, a FIFO or a
  // device is written as it is.
  // "-": a descriptor of its own on standard output, closed as a file is.
  const bool toStdout = path == "-";
  const int fd = toStdout ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  file_ = toStdout ? (fd >= 0 ? ::fdopen(fd, "w") : nullptr) : std::fopen(path.c_str(), "w");
  path_ = toStdout ? "standard output" : path;
  if (!file_) {
    *error = "cannot write the timeline " + path_ + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  return true;
}

void Timeline::WriteLine(const std::string& line) {
  if (failed_) return;  // said once, at the end
  if (std::fprintf(file_, "%s\n", line.c_str()) < 0 || std::fflush(file_) != 0) {
    failed_ = true;
    error_ = errno ? errno : EIO;
  }
}

void Timeline::Add(double seconds, const RGAUGECOUNTS& now) {
  if (!file_) return;
  if (regions_.empty()) {
    std::string header = "seconds,ticks";
    for (uint16_t n = 0; n < 32; ++n)
      if (now.nameptr[n]) {
        regions_.push_back(n);
        header += ',';
        header += Field(now.nameptr[n]);
      }
    WriteLine(header);
  }
  // A counter reset (R) in the second: its counts start from zero.
  bool cleared = now.ActualTicks < last_.ActualTicks;
  for (uint16_t n = 0; n < 32; ++n) cleared |= now.tickcount[n] < last_.tickcount[n];
  if (cleared) last_ = RGAUGECOUNTS{};
  const uint32_t charged = now.ActualTicks - last_.ActualTicks;
  char cell[32];
  std::snprintf(cell, sizeof cell, "%.2f,%u", seconds, charged);
  std::string row = cell;
  for (uint16_t n : regions_) {
    const double share = charged ? 100.0 * (now.tickcount[n] - last_.tickcount[n]) / charged : 0.0;
    std::snprintf(cell, sizeof cell, ",%.1f", share);
    row += cell;
  }
  WriteLine(row);
  last_ = now;
  lastSeconds_ = seconds;
}

void Timeline::AddLast(double seconds, const RGAUGECOUNTS& now) {
  if (seconds - lastSeconds_ >= kShortestLast && now.ActualTicks != last_.ActualTicks) Add(seconds, now);
}

bool Timeline::Close(std::string* error) {
  if (!file_) return true;
  const bool ok = !failed_ && std::fflush(file_) == 0 && !std::ferror(file_);
  if (!ok && !error_) error_ = errno ? errno : EIO;
  const bool closed = std::fclose(file_) == 0;
  if (ok && !closed) error_ = errno ? errno : EIO;
  file_ = nullptr;
  if (ok && closed) return true;
  *error = "cannot write the timeline " + path_ + ": " + std::strerror(error_);
  return false;
}

}  // namespace host
