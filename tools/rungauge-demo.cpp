// rungauge-demo: a small host that profiles its own work with RUNGAUGE. It
// runs a toy frame loop (a particle simulation with a nested collision pass, a
// software rasterizer and a tone synthesizer) for --seconds, under a profile
// of at most --budget seconds, writes the log to --log and prints it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "rungauge/rungauge.h"

namespace {

enum Region : uint16_t { kFrame = 1, kPhysics = 2, kCollide = 3, kRender = 4, kAudio = 5 };

struct Particle {
  float x, y, vx, vy;
};

void Physics(std::vector<Particle>& ps) {
  for (Particle& p : ps) {
    p.vy += 0.01f;
    p.x += p.vx;
    p.y += p.vy;
  }
  _RGAUGECODEREGIONBEGIN(kCollide);
  for (size_t i = 0; i < ps.size(); i += 7) {
    for (size_t j = i + 1; j < ps.size(); j += 13) {
      const float dx = ps[i].x - ps[j].x, dy = ps[i].y - ps[j].y;
      if (dx * dx + dy * dy < 1.0f) std::swap(ps[i].vx, ps[j].vx);
    }
  }
  for (Particle& p : ps) {
    if (p.y > 480) p.y -= 480, p.vy = -p.vy * 0.5f;
    if (p.x < 0 || p.x > 640) p.vx = -p.vx;
  }
  _RGAUGECODEREGIONEND();
}

void Render(const std::vector<Particle>& ps, std::vector<uint8_t>& frame) {
  std::fill(frame.begin(), frame.end(), 0);
  for (const Particle& p : ps) {
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (x + dx >= 0 && x + dx < 640 && y + dy >= 0 && y + dy < 480) frame[(y + dy) * 640 + x + dx] += 16;
  }
}

float Audio(std::vector<float>& out, double& phase) {
  float peak = 0;
  for (float& s : out) {
    s = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase));
    phase += 2 * M_PI * 440 / 22050;
    peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

// Where the synthesizer's result goes, so that its work is not optimized away.
volatile float AudioPeak;

// The log's "Profile Tick Granularity = Gms" and "[T ticks]" figures.
bool ReadFigures(const std::string& log, unsigned long* period, unsigned long* ticks) {
  // Searched from the end: the title before them holds the path, which may
  // hold anything.
  const size_t g = log.rfind("\r\nProfile Tick Granularity = ");
  const size_t d = log.rfind("\r\nProfile Duration = ");
  const size_t open = d == std::string::npos ? d : log.find(" seconds [", d);
  if (g == std::string::npos || open == std::string::npos) return false;
  *period = std::strtoul(log.c_str() + g + 29, nullptr, 10);
  *ticks = std::strtoul(log.c_str() + open + 10, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  std::string logPath = "rungauge-demo.log";
  double seconds = 2;
  long budget = 60;
  cli::Parser cmd("rungauge-demo", "", "Profiles a toy frame loop with RUNGAUGE and prints the profile's log.");
  cmd.Value("log", "FILE", "where the log goes (default: rungauge-demo.log in the\ncurrent directory)",
            [&](const std::string& v) {
              if (v.empty()) throw cli::BadValue("needs a file name, not ''");
              logPath = v;
            })
      .Value("seconds", "S", "how long the frame loop runs (default: 2)",
             [&](const std::string& v) { seconds = cli::Real(v, 0.1, 3600); })
      .Value("budget", "N", "the profile's limit, whole seconds (default: 60); a loop\nthat runs longer is profiled for its first N seconds",
             [&](const std::string& v) { budget = cli::Integer(v, 1, 3600); })
      .Footer(
          "The profiler ticks every millisecond and charges each tick to the region the\n"
          "loop is in: Frame, and inside it Physics (with Collision inside that), Render\n"
          "and Audio. The log gives each region's share of the ticks and a bar scaled to\n"
          "the busiest one.\n"
          "\n"
          "example:\n"
          "  rungauge-demo --seconds 3 --log /tmp/profile.log");
  cmd.Parse(argc, argv);

  // The library writes the log silently or not at all: find out now, before
  // the run, whether it can be written.
  cmd.CheckWritable("log", logPath);
  const bool existed = ::access(logPath.c_str(), F_OK) == 0;
  const int probe = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (probe < 0) cmd.Fail("--log " + logPath + " cannot be written: " + std::strerror(errno));
  ::close(probe);

  _RGAUGEASSIGNREGIONNAME(kFrame, "Frame");
  _RGAUGEASSIGNREGIONNAME(kPhysics, "Physics");
  _RGAUGEASSIGNREGIONNAME(kCollide, "Collision");
  _RGAUGEASSIGNREGIONNAME(kRender, "Render");
  _RGAUGEASSIGNREGIONNAME(kAudio, "Audio");

  std::vector<Particle> ps(6000);
  for (size_t i = 0; i < ps.size(); ++i)
    ps[i] = {static_cast<float>(i % 640), static_cast<float>(i % 480), (i % 7) * 0.3f - 1, 0};
  std::vector<uint8_t> frame(640 * 480);
  std::vector<float> sound(735);  // one frame of 22050 Hz at 30 frames a second
  double phase = 0;

  if (_RGAUGESTARTPROFILING(static_cast<uint32_t>(budget), 1) != 0) {
    if (!existed) std::remove(logPath.c_str());
    cmd.Fail("the timer's capabilities cannot be read");
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  long frames = 0;
  while (std::chrono::steady_clock::now() < end) {
    _RGAUGECODEREGIONBEGIN(kFrame);
    _RGAUGECODEREGIONBEGIN(kPhysics);
    Physics(ps);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kRender);
    Render(ps, frame);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kAudio);
    AudioPeak = Audio(sound, phase);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONEND();
    ++frames;
  }
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  _RGAUGELOGRESULTS(logPath.c_str());

  // Read back at most what a log of this path can hold (a device such as
  // /dev/full or /dev/zero reads on for ever).
  std::string log(logPath.size() + 8192, '\0');
  FILE* f = std::fopen(logPath.c_str(), "rb");
  log.resize(f ? std::fread(log.data(), 1, log.size(), f) : 0);
  if (f) std::fclose(f);
  unsigned long period = 0, ticks = 0;
  if (log.compare(0, 15, "Run Gauge Log [") != 0 || !ReadFigures(log, &period, &ticks) || period == 0)
    cmd.Fail("cannot write the log to " + logPath + ": it does not hold the log after the run");
  std::string shown;
  for (char c : log)
    if (c != '\r') shown += c;  // the file's lines end in CR LF
  std::printf("%s%ld frames in %.2f s (%.2f ms a frame)\n", shown.c_str(), frames, ran, ran * 1000 / (frames ? frames : 1));
  if (ticks == static_cast<unsigned long>(budget) * 1000 / period)
    std::printf("the profile stopped at its %ld-second budget: the last %.2f s of the loop are not in it\n", budget,
                ran > budget ? ran - budget : 0.0);
  std::printf("log written to %s\n", logPath.c_str());
  return 0;
}
