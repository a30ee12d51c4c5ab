// rungauge-demo: a small host that profiles its own work with RUNGAUGE. It
// runs a toy frame loop for two seconds (a particle simulation with a nested
// collision pass, a software rasterizer and a tone synthesizer), writes the
// log and prints it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string logPath = argc > 1 ? argv[1] : "rungauge-demo.log";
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
  float level = 0;

  if (_RGAUGESTARTPROFILING(2, 1) != 0) {
    std::fprintf(stderr, "rungauge-demo: the timer's capabilities cannot be read\n");
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2100);
  int frames = 0;
  while (std::chrono::steady_clock::now() < end) {
    _RGAUGECODEREGIONBEGIN(kFrame);
    _RGAUGECODEREGIONBEGIN(kPhysics);
    Physics(ps);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kRender);
    Render(ps, frame);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kAudio);
    level += Audio(sound, phase);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONEND();
    ++frames;
  }
  _RGAUGELOGRESULTS(logPath.c_str());

  std::ifstream f(logPath, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "rungauge-demo: cannot read %s back\n", logPath.c_str());
    return 1;
  }
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string shown;
  for (char c : log)
    if (c != '\r') shown += c;  // the file's lines end in CR LF
  std::cout << shown << frames << " frames (level " << level / frames << "); log written to " << logPath << "\n";
  return 0;
}
