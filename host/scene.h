// The host's scene: a few hundred sprites drifting over a night sky, drawn
// by our own software renderer into a frame of 0x00RRGGBB pixels, and the
// screen's texts and gauges on top.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media.h"

namespace host {

struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> px;

  void Resize(int w, int h) {
    width = w;
    height = h;
    px.assign(size_t(w) * h, 0);
  }
  // A rectangle of rgb at alpha (0 to 255), clipped to the frame.
  void Fill(int x, int y, int w, int h, uint32_t rgb, int alpha = 255);
  // A premultiplied picture with its top left at x, y, clipped.
  void Draw(const Picture& p, int x, int y);
};

// What the screen shows besides the scene.
struct Gauges {
  uint64_t frame = 0;
  double fps = 0;
  std::array<float, 2> level{};  // 0 to 1
  std::array<int, 2> volume{};   // percent
  bool muted = false;
  bool silent = false;  // no sound device: the meters say so
  std::string sound;    // where the sound goes, in a few words
  struct Share {
    std::string name;
    int percent;  // own
    int total;    // open, the regions inside included
  };
  std::vector<Share> profile;  // the profiler's last read-out
  std::string profileNote;     // what the read-out covers
  std::string message;         // the last thing that happened
};

class Scene {
 public:
  Scene(int sprites, int width, int height);
  void Resize(int width, int height);
  // Moves the world on by one frame of dt seconds.
  void Update(double dt);
  // A burst of sprites from the middle, one kind per effect.
  void Burst(int kind);

  void DrawWorld(Frame& f) const;
  void DrawGauges(Frame& f, const Gauges& g) const;
  void DrawOverlay(Frame& f, const Gauges& g) const;

 private:
  struct Sprite {
    float x, y, vx, vy, phase;
    int kind;
  };
  struct Star {
    int x, y;
    float phase;
  };
  void DrawBackground(Frame& f) const;

  int width_, height_;
  double time_ = 0;
  std::vector<Sprite> sprites_;
  std::vector<Star> stars_;
  std::array<Picture, kSpriteKinds> pictures_;
  uint32_t seed_ = 12345;
  float Random();  // 0 to 1, the same sequence every run
};

// The keys, as the overlay and --help list them.
struct KeyHelp {
  const char* keys;
  const char* what;
};
extern const std::array<KeyHelp, 8> kKeys;

}  // namespace host
