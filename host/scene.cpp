/*
 * Moves bouncing sprites and paints them, a starry sky and the status panels into a pixel buffer
 * in memory. Update and Burst change the sprites; the drawing methods are const and work from that
 * state and the Gauges passed in. DrawWorld overwrites every pixel with the sky, so it has to run
 * before DrawGauges and DrawOverlay, which blend over what is there. Sprites bounce within the
 * size last given to the Scene, while drawing uses the Frame's own size, so the two need to be
 * resized together.
 */
#include "scene.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "font.h"

namespace host {

// The overlay sizes its panel from this table. The count of 8 is also in the declaration in
// scene.h, and both have to change with the rows.
const std::array<KeyHelp, 8> kKeys = {{
    {"space, 1-4", "sound effects"},
    {"up/down", "music volume"},
    {"right/left", "effects volume"},
    {"m", "mute, unmute"},
    {"r", "clear the profile"},
    {"h", "this overlay"},
    {"b, f12", "boss key"},
    {"escape, q", "quit"},
}};

namespace {

// Each channel is blended on its own and truncated; the top byte comes out 0, as the frame's
// pixels need.
uint32_t Lerp(uint32_t a, uint32_t b, float t) {
  auto ch = [&](int s) {
    const float x = (a >> s & 255) + ((b >> s & 255) - float(a >> s & 255)) * t;
    return static_cast<uint32_t>(std::clamp(x, 0.0f, 255.0f)) << s;
  };
  return ch(16) | ch(8) | ch(0);
}

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void Frame::Fill(int x, int y, int w, int h, uint32_t rgb, int alpha) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
  const uint32_t a = static_cast<uint32_t>(std::clamp(alpha, 0, 255)), keep = 255 - a;
  if (a == 0 || x0 >= x1 || y0 >= y1) return;  // transparent, or wholly off the frame
  // The colour premultiplied by its alpha once; then per pixel as in Draw.
  const uint32_t pre = ((((rgb & 0xFF00FF) * a) >> 8) & 0xFF00FF) | ((((rgb & 0x00FF00) * a) >> 8) & 0x00FF00);
  for (int j = y0; j < y1; ++j) {
    uint32_t* row = &px[size_t(j) * width];
    // The blend below divides by 256, not 255, so an opaque 255 would come out as 254; full alpha
    // is written directly to keep the colour exact.
    if (a == 255) {
      std::fill(row + x0, row + x1, rgb & 0xFFFFFF);
      continue;
    }
    for (int i = x0; i < x1; ++i) {
      const uint32_t d = row[i];
      // Red and blue share one multiplication: each product fits in 16 bits, so blue cannot spill
      // into red. The two weights add up to 255, so the sum cannot carry either.
      row[i] = pre + ((((d & 0xFF00FF) * keep) >> 8) & 0xFF00FF) + ((((d & 0x00FF00) * keep) >> 8) & 0x00FF00);
    }
  }
}

void Frame::Draw(const Picture& p, int x, int y) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + p.size, width), y1 = std::min(y + p.size, height);
  for (int j = y0; j < y1; ++j) {
    uint32_t* row = &px[size_t(j) * width];
    // The source row is counted from the unclipped y: at y = -5, frame row 0 takes picture row 5.
    const uint32_t* src = p.px.data() + size_t(j - y) * p.size;
    for (int i = x0; i < x1; ++i) {
      const uint32_t s = src[i - x], a = s >> 24;
      if (a == 0) continue;
      // Premultiplied: out = src + dst * (1 - alpha), per channel. Each
      // colour of src is at most its alpha, so no channel can overflow.
      const uint32_t d = row[i], keep = 255 - a;
      row[i] =
          (s & 0xFFFFFF) + ((((d & 0xFF00FF) * keep) >> 8) & 0xFF00FF) + ((((d & 0x00FF00) * keep) >> 8) & 0x00FF00);
    }
  }
}

Scene::Scene(int sprites, int width, int height) : width_(width), height_(height) {
  for (int k = 0; k < kSpriteKinds; ++k) pictures_[k] = SpritePicture(k);
  for (int i = 0; i < sprites; ++i) {
    const float angle = Random() * 6.2831853f, speed = 30 + Random() * 90;
    sprites_.push_back({Random() * width, Random() * height, std::cos(angle) * speed, std::sin(angle) * speed,
                        Random() * 6.2831853f, i % kSpriteKinds});
  }
  // Stars are placed on a fixed 4096 x 4096 field and wrapped to the frame when drawn, so a resize
  // needs no new stars.
  for (int i = 0; i < 160; ++i)
    stars_.push_back({static_cast<int>(Random() * 4096), static_cast<int>(Random() * 4096), Random() * 6.2831853f});
}

float Scene::Random() {
  // The seed wraps at 32 bits. Its top 24 bits fit a float exactly, so the result can be 0 but
  // stays below 1.
  seed_ = seed_ * 1664525u + 1013904223u;
  return static_cast<float>(seed_ >> 8) / 16777216.0f;
}

// Sprites left outside by a smaller size are pulled back to the edge by the next Update.
void Scene::Resize(int width, int height) {
  width_ = width;
  height_ = height;
}

void Scene::Update(double dt) {
  time_ += dt;
  const float t = static_cast<float>(dt);
  for (Sprite& s : sprites_) {
    s.vy += 12.0f * t;  // a light pull downwards, so they arc as they bounce
    s.x += s.vx * t;
    s.y += s.vy * t;
    const float size = static_cast<float>(pictures_[s.kind].size);
    // The sign is set, not flipped, so a sprite held at an edge for several frames cannot turn
    // back outwards.
    if (s.x < 0) s.x = 0, s.vx = std::fabs(s.vx);
    if (s.x > width_ - size) s.x = width_ - size, s.vx = -std::fabs(s.vx);
    if (s.y < 0) s.y = 0, s.vy = std::fabs(s.vy);
    // A landing at 100 leaves at 102 and one at 300 leaves at 298, so speeds drift towards 200 and
    // no sprite comes to rest on the ground.
    if (s.y > height_ - size) s.y = height_ - size, s.vy = -std::fabs(s.vy) * 0.98f - 4.0f;
  }
}

void Scene::Burst(int kind) {
  // A ring of sprites of one kind flies out from left of the middle (the
  // overlay takes the right).
  constexpr int kRing = 36;
  const float cx = width_ * 0.3f, cy = height_ * 0.45f;
  for (int i = 0; i < kRing && i < static_cast<int>(sprites_.size()); ++i) {
    // Existing sprites are reused, so their number stays the same. With 100 sprites, kind 2 takes
    // 72 to 99, then 0 to 7. The loop's second limit stops a sprite being taken twice, and skips
    // this remainder when there are none.
    Sprite& s = sprites_[(kind * kRing + i) % sprites_.size()];
    const float angle = 6.2831853f * i / kRing, speed = 260;
    s = {cx, cy, std::cos(angle) * speed, std::sin(angle) * speed, s.phase, kind % kSpriteKinds};
  }
}

void Scene::DrawBackground(Frame& f) const {
  // Night sky: a deep blue at the top into violet at the horizon.
  for (int y = 0; y < f.height; ++y) {
    const float t = static_cast<float>(y) / std::max(1, f.height - 1);
    // Squaring t keeps the upper sky dark: halfway down, only a quarter of the blend is done.
    const uint32_t c = Lerp(0x0A1030, 0x3A1A5C, t * t);
    std::fill_n(&f.px[size_t(y) * f.width], f.width, c);
  }
  for (const Star& s : stars_) {
    // The upper two thirds hold the stars; max keeps the divisor above 0 on a tiny frame.
    const int x = s.x % std::max(1, f.width), y = s.y % std::max(1, f.height * 2 / 3);
    const float tw = 0.55f + 0.45f * std::sin(static_cast<float>(time_) * 2.0f + s.phase);
    f.Fill(x, y, 2, 2, 0xE8E8FF, static_cast<int>(tw * 200));
  }
  // A glow along the ground line.
  for (int k = 0; k < 24; ++k) f.Fill(0, f.height - 24 + k, f.width, 1, 0xFF6AD5, k * 3);
}

void Scene::DrawWorld(Frame& f) const {
  DrawBackground(f);
  for (const Sprite& s : sprites_) {
    // The bob of up to 2 pixels is added only when drawing, so it never affects the bouncing.
    const int bob = static_cast<int>(std::lround(2.0 * std::sin(time_ * 3.0 + s.phase)));
    f.Draw(pictures_[s.kind], static_cast<int>(s.x), static_cast<int>(s.y) + bob);
  }
}

void Scene::DrawGauges(Frame& f, const Gauges& g) const {
  char line[96];
  std::snprintf(line, sizeof line, "FRAME %06llu   %4.1f FPS", static_cast<unsigned long long>(g.frame), g.fps);
  f.Fill(8, 8, TextWidth(line) + 16, 30, 0x000000, 110);
  DrawText(f, 16, 16, line, 0xFFFFFF);
  DrawText(f, f.width - TextWidth("H: KEYS") - 14, 16, "H: KEYS", 0xFFE08A);

  // The level meter: the peak of each channel in the block now playing.
  const int w = 220, x = 16, y = f.height - 78;
  f.Fill(8, y - 8, w + 190, 68, 0x000000, 110);
  const char* names[2] = {"MUSIC", "FX"};
  for (int ch = 0; ch < 2; ++ch) {
    const int row = y + ch * 26;
    DrawText(f, x, row + 2, names[ch], 0xFFFFFF);
    const int bx = x + 80;
    f.Fill(bx, row, w, 18, 0x202040, 220);
    // On a square-root scale, nearer to how loud it sounds than the peak itself.
    const int filled = static_cast<int>(std::sqrt(g.level[ch]) * w);
    for (int i = 0; i < filled; i += 4) {
      const float t = static_cast<float>(i) / w;
      // Colour goes by place along the bar, not by the level: amber starts at pixel 132, red at
      // 188. Steps of 4 with 3-pixel segments leave a gap of one.
      f.Fill(bx + i, row + 2, 3, 14, t < 0.6f ? 0x4ADE80 : t < 0.85f ? 0xFFC145 : 0xFF5A5F);
    }
    std::snprintf(line, sizeof line, "%3d%%", g.volume[ch]);
    // A missing device outranks mute, and both hide the percentage.
    const char* shown = g.silent ? "OFF" : g.muted ? "MUTE" : line;
    DrawText(f, bx + w + 10, row + 2, shown, g.silent || g.muted ? 0xFF5A5F : 0xFFFFFF);
  }
  if (!g.message.empty()) {
    const std::string m = Upper(g.message);
    f.Fill(8, y - 44, TextWidth(m) + 16, 28, 0x000000, 110);
    DrawText(f, 16, y - 37, m, 0xFFE08A);
  }
}

void Scene::DrawOverlay(Frame& f, const Gauges& g) const {
  const int pw = 440, px = f.width - pw - 12, py = 46;
  // The panel is painted before its contents, so its height is added up beforehand; a change to
  // the y steps below has to be matched here.
  const int ph = 40 + 20 * static_cast<int>(kKeys.size()) + 60 + 22 * static_cast<int>(g.profile.size()) + 40;
  f.Fill(px, py, pw, ph, 0x0A0A18, 190);
  f.Fill(px, py, pw, 2, 0xFF6AD5);
  int y = py + 14;
  DrawText(f, px + 14, y, "KEYS", 0xFFE08A);
  y += 24;
  for (const KeyHelp& k : kKeys) {
    DrawText(f, px + 14, y, k.keys, 0x9AD8FF);
    DrawText(f, px + 150, y, k.what, 0xFFFFFF);
    y += 20;
  }
  y += 14;
  DrawText(f, px + 14, y, "PROFILE", 0xFFE08A);
  DrawText(f, px + 14 + TextWidth("PROFILE "), y, Upper(g.profileNote), 0xB0B0C8);
  y += 26;
  // Each region's total (open, the regions inside it included) as the pale
  // bar, its own share as the bright one over it, and both as figures.
  const int bx = px + 130, bw = 160, total = bx + bw + 10, own = total + TextWidth("100% ") + 6;
  DrawText(f, total, y - 26, "TOTAL", 0x8A9AC8);  // on the PROFILE line
  DrawText(f, own, y - 26, "OWN", 0x38BDF8);
  for (const Gauges::Share& s : g.profile) {
    char pct[16];
    DrawText(f, px + 14, y, s.name, 0xFFFFFF);
    f.Fill(bx, y - 1, bw, 16, 0x202040, 220);
    // At a total of 50 and an own share of 20 the bars are 80 and 32 pixels long. Clamping keeps
    // them inside the track, while the figures print the values unclamped.
    f.Fill(bx, y - 1, bw * std::clamp(s.total, 0, 100) / 100, 16, 0x4A5A80);
    f.Fill(bx, y - 1, bw * std::clamp(s.percent, 0, 100) / 100, 16, 0x38BDF8);
    std::snprintf(pct, sizeof pct, "%3d%%", s.total);
    DrawText(f, total, y, pct, 0xFFFFFF);
    std::snprintf(pct, sizeof pct, "%3d%%", s.percent);
    DrawText(f, own, y, pct, 0xFFFFFF);
    y += 22;
  }
  y += 8;
  DrawText(f, px + 14, y, Upper("sound: " + g.sound), 0xB0B0C8);
}

}  // namespace host
