#include "profiler.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace host {
namespace {

// The names stay valid for the whole run: the library keeps the pointers and
// reads the strings only when it writes a log.
const char* const kRegionNames[] = {nullptr, "Frame", "Update", "Render", "Sprites", "Overlay", "Present", "Idle"};

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  text->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

template <typename F>
bool Take(HINSTANCE lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(GetProcAddress(lib, name));
  return *out != nullptr;
}

}  // namespace

bool ParseProfileLog(const std::string& text, ProfileLog* out) {
  // Every line ends in CR LF.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find("\r\n", at);
    if (nl == std::string::npos) return false;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 2;
  }
  if (lines.size() < 10 || lines[0].rfind("Run Gauge Log [", 0) != 0) return false;
  ProfileLog log;
  if (std::sscanf(lines[2].c_str(), "Profile Tick Granularity = %ums", &log.granularityMs) != 1) return false;
  if (std::sscanf(lines[4].c_str(), "Profile Duration = %lf seconds [%lu ticks]", &log.seconds, &log.ticks) != 2)
    return false;
  if (lines[6] != "Profile Histogram:") return false;
  size_t i = 8;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string& l = lines[i];
    // "#NN " + 16 columns of name + " [PPP%]: " + the bar
    if (l.size() < 29 || l[0] != '#' || l[3] != ' ' || l.compare(20, 2, " [") != 0) return false;
    ProfileLog::Row row;
    row.region = std::atoi(l.substr(1, 2).c_str());
    row.name = l.substr(4, 16);
    row.name.erase(0, row.name.find_first_not_of(' '));
    const size_t close = l.find("%]: ", 22);
    if (close == std::string::npos) return false;
    row.percent = std::atoi(l.substr(22, close - 22).c_str());
    row.bar = static_cast<int>(l.size() - (close + 4));
    log.rows.push_back(row);
  }
  *out = log;
  return true;
}

Profiler::~Profiler() {
  if (!scratchDir_.empty()) ::rmdir(scratchDir_.c_str());
  if (lib_) FreeLibrary(lib_);  // its unload entry stops a running timer
}

bool Profiler::Load(std::string* error) {
  lib_ = LoadLibrary("RUNGAUGE");
  if (lib_ < 32) {
    lib_ = 0;
    *error = "cannot load the RUNGAUGE library (librungauge.so)";
    return false;
  }
  if (!Take(lib_, "_RGAUGECODEREGIONBEGIN", &begin_) || !Take(lib_, "_RGAUGECODEREGIONEND", &end_) ||
      !Take(lib_, "_RGAUGESTOPPROFILING", &stop_) || !Take(lib_, "_RGAUGERESETCOUNTERS", &resetCounters_) ||
      !Take(lib_, "_RGAUGESTARTPROFILING", &start_) || !Take(lib_, "_RGAUGELOGRESULTS", &log_) ||
      !Take(lib_, "_RGAUGEASSIGNREGIONNAME", &name_)) {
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

void Profiler::Stop() {
  stop_();
  running_ = false;
}

bool Profiler::Refresh(ProfileLog* now) {
  if (scratchDir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/w31-host-XXXXXX";
    if (!::mkdtemp(dir.data())) return false;
    scratchDir_ = dir;
  }
  const std::string path = scratchDir_ + "/profile.log";
  log_(path.c_str());  // stops the run
  if (running_) Start(maxSeconds_);
  std::string text;
  const bool ok = ReadFile(path, &text) && ParseProfileLog(text, now);
  ::unlink(path.c_str());  // there only between the write and the read
  return ok;
}

bool Profiler::WriteLog(const std::string& path, std::string* text, std::string* error) {
  // The library says nothing when it cannot write: the host looks for itself.
  ::unlink(path.c_str());
  log_(path.c_str());
  running_ = false;
  if (!ReadFile(path, text) || text->empty()) {
    *error = "cannot write the profile log " + path;
    return false;
  }
  return true;
}

bool Profiler::BudgetSpent(const ProfileLog& log, uint32_t maxSeconds) {
  return log.granularityMs && log.ticks >= uint64_t{maxSeconds} * 1000 / log.granularityMs;
}

}  // namespace host
