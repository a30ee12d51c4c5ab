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
      !Take(lib_, "_RGAUGEASSIGNREGIONNAME", &name_) || !Take(lib_, "_RGAUGEREADCOUNTS", &read_) ||
      !Take(lib_, "_RGAUGEREADPATHS", &readPaths_)) {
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

RGAUGEPATHS Profiler::ReadPaths() const {
  RGAUGEPATHS p{};
  p.size = sizeof p;
  if (readPaths_) readPaths_(&p);
  return p;
}

std::vector<Share> Profiler::Shares(const RGAUGECOUNTS& c, const RGAUGEPATHS* paths) {
  std::vector<Share> out;
  for (uint16_t n = 0; n < 32; ++n) {
    if (!c.nameptr[n]) continue;
    // The log's arithmetic: 32 bits, truncated, 0 when nothing was charged.
    const uint32_t percent = c.ActualTicks ? c.tickcount[n] * 100u / c.ActualTicks : 0;
    const uint32_t total =
        paths && paths->ActualTicks ? static_cast<uint32_t>(uint64_t{paths->total[n]} * 100 / paths->ActualTicks) : 0;
    out.push_back({c.nameptr[n], static_cast<int>(percent), static_cast<int>(total)});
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

void Timeline::Header(const RGAUGECOUNTS& now) {
  if (!regions_.empty()) return;
  std::string header = "seconds,ticks";
  for (uint16_t n = 0; n < 32; ++n)
    if (now.nameptr[n]) {
      regions_.push_back(n);
      header += ',';
      header += Field(now.nameptr[n]);
    }
  WriteLine(header);
}

void Timeline::Event(double seconds, const char* what, const RGAUGECOUNTS& now) {
  if (!file_) return;
  Header(now);
  char cell[32];
  std::snprintf(cell, sizeof cell, "event,%.2f,", seconds);
  WriteLine(cell + Field(what));
}

void Timeline::Clearing(const RGAUGECOUNTS& before) {
  if (!file_) return;
  // What was charged in this second up to the clear, kept for its row.
  if (before.ActualTicks >= last_.ActualTicks) {
    carry_.ActualTicks += before.ActualTicks - last_.ActualTicks;
    for (uint16_t n = 0; n < 32; ++n)
      if (before.tickcount[n] >= last_.tickcount[n]) carry_.tickcount[n] += before.tickcount[n] - last_.tickcount[n];
  }
  last_ = RGAUGECOUNTS{};
}

void Timeline::Add(double seconds, const RGAUGECOUNTS& now) {
  if (!file_) return;
  Header(now);
  // A counter reset in the second that Clearing was not told of: its counts
  // start from zero.
  bool cleared = now.ActualTicks < last_.ActualTicks;
  for (uint16_t n = 0; n < 32; ++n) cleared |= now.tickcount[n] < last_.tickcount[n];
  if (cleared) last_ = RGAUGECOUNTS{};
  const uint32_t charged = now.ActualTicks - last_.ActualTicks + carry_.ActualTicks;
  char cell[32];
  std::snprintf(cell, sizeof cell, "%.2f,%u", seconds, charged);
  std::string row = cell;
  for (uint16_t n : regions_) {
    const uint32_t ticks = now.tickcount[n] - last_.tickcount[n] + carry_.tickcount[n];
    const double share = charged ? 100.0 * ticks / charged : 0.0;
    std::snprintf(cell, sizeof cell, ",%.1f", share);
    row += cell;
  }
  WriteLine(row);
  last_ = now;
  carry_ = RGAUGECOUNTS{};
  lastSeconds_ = seconds;
}

void Timeline::AddLast(double seconds, const RGAUGECOUNTS& now) {
  if (seconds - lastSeconds_ >= kShortestLast && (now.ActualTicks != last_.ActualTicks || carry_.ActualTicks))
    Add(seconds, now);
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

namespace {
// A region's name as one frame of a folded line: no ';' (the separator) and
// no line end; an unnamed region by its number.
std::string Frame(const RGAUGECOUNTS& names, uint8_t region) {
  std::string s = names.nameptr[region] ? names.nameptr[region] : "region " + std::to_string(region);
  for (char& c : s)
    if (c == ';' || c == '\n' || c == '\r') c = '_';
  return s;
}
}  // namespace

void FoldedPaths::Add(const RGAUGEPATHS& p, const RGAUGECOUNTS& names) {
  std::vector<std::string> line(p.npaths);
  for (uint32_t n = 0; n < p.npaths && n < RGAUGE_PATHS; ++n) {
    const RGAUGEPATH& e = p.path[n];
    line[n] = (e.parent == RGAUGE_NOPARENT ? "" : line[e.parent] + ";") + Frame(names, e.region);
    if (e.ticks == 0) continue;
    auto [at, added] = ticks_.emplace(line[n], 0);
    if (added) order_.push_back(line[n]);
    at->second += e.ticks;
  }
  overflow_ += p.overflow;
}

bool FoldedPaths::Write(const std::string& given, uint32_t duration, std::string* error) const {
  // "-": a descriptor of its own on standard output, closed as a file is.
  const bool toStdout = given == "-";
  const int fd = toStdout ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  FILE* f = toStdout ? (fd >= 0 ? ::fdopen(fd, "w") : nullptr) : std::fopen(given.c_str(), "w");
  const std::string path = toStdout ? "standard output" : given;
  if (!f) {
    *error = "cannot write the paths " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool ok = true;
  uint64_t charged = overflow_;
  for (const std::string& line : order_) {
    ok &= std::fprintf(f, "%s %llu\n", line.c_str(), static_cast<unsigned long long>(ticks_.at(line))) > 0;
    charged += ticks_.at(line);
  }
  if (overflow_) ok &= std::fprintf(f, "(other paths) %llu\n", static_cast<unsigned long long>(overflow_)) > 0;
  if (duration > charged)
    ok &= std::fprintf(f, "(between regions) %llu\n", static_cast<unsigned long long>(duration - charged)) > 0;
  ok &= std::fflush(f) == 0 && !std::ferror(f);
  const int saved = errno;
  ok &= std::fclose(f) == 0;
  if (ok) return true;
  *error = "cannot write the paths " + path + ": " + std::strerror(saved ? saved : errno ? errno : EIO);
  return false;
}

}  // namespace host
