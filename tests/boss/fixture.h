// The boss program on the simulated display, in a directory of its own
// where the test puts (or leaves out) BOSS.BMP.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/sim/sim.h"
#include "boss/boss.h"
#include "mmsystem/mmsystem.h"

namespace boss_test {

// A BMP file, field by field; defaults make a valid 8-bit picture.
struct Bmp {
  int32_t width = 4, height = 2;
  uint16_t planes = 1, bitCount = 8;
  uint32_t compression = 0, infoSize = 40, clrUsed = 0, sizeImage = 0;
  int32_t offBits = -1;  // -1: right after the colour table
  uint32_t entries = 256;  // colour entries written
  std::vector<uint8_t> pixels;  // default: stride x |height| bytes of 1, 2, 3, ...
  int32_t truncateTo = -1;

  uint32_t Stride() const { return (static_cast<uint32_t>(std::abs(width)) + 3) / 4 * 4; }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f;
    auto p16 = [&](uint16_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
    auto p32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i))); };
    const uint32_t tableAt = 14 + infoSize;
    const uint32_t off = offBits >= 0 ? static_cast<uint32_t>(offBits) : tableAt + entries * 4;
    p16(0x4D42);
    p32(0);
    p32(0);
    p32(off);
    p32(infoSize);
    p32(static_cast<uint32_t>(width));
    p32(static_cast<uint32_t>(height));
    p16(planes);
    p16(bitCount);
    p32(compression);
    p32(sizeImage);
    p32(2835);
    p32(2835);
    p32(clrUsed);
    p32(7);
    f.resize(tableAt, 0xEE);  // the rest of a longer header
    for (uint32_t i = 0; i < entries; ++i) f.push_back(uint8_t(i)), f.push_back(uint8_t(i * 3)), f.push_back(uint8_t(255 - i)), f.push_back(0x5A);
    f.resize(off, 0x77);
    if (pixels.empty()) {
      for (uint32_t k = 0; k < Stride() * static_cast<uint32_t>(std::abs(height)); ++k) f.push_back(uint8_t(1 + k % 250));
    } else {
      f.insert(f.end(), pixels.begin(), pixels.end());
    }
    if (truncateTo >= 0) f.resize(static_cast<size_t>(truncateTo));
    return f;
  }
};

class InDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("boss_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    w31::sim::Reset();
    ASSERT_TRUE(w31::user::SelectDisplayDriver("sim"));
    w31::gdi::ResetDisplay();
    w31::sim::SetDesktop(1024, 768);
    w31::mm::SetSearchDirectories({""});  // this test's directory alone, not the installed picture
    std::memset(&PictureInfo, 0, sizeof PictureInfo);
    PictureWidth = PictureHeight = 0;
    IdentityPalette = 0;
    SurfaceDC = 0;
    SurfaceBitmap = OldSurfaceBitmap = 0;
    SurfaceBits = FarPtr<uint8_t>();
  }
  void TearDown() override {
    w31::mm::SetSearchDirectories({});
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::vector<uint8_t>& bytes, const char* name = "BOSS.BMP") const {
    FILE* f = std::fopen((dir_ / name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static std::vector<std::string> Calls(const std::string& name) { return w31::sim::Calls(name); }
  static std::vector<std::string> Journal() { return w31::sim::Journal(); }
  static std::string H(uint16_t h) { return w31::sim::Format("0x%04X", h); }
  // Index of the first journal entry starting with prefix at or after from; -1 when none.
  static int Find(const std::vector<std::string>& j, const std::string& prefix, int from = 0) {
    for (int i = from; i < static_cast<int>(j.size()); ++i)
      if (j[i].rfind(prefix, 0) == 0) return i;
    return -1;
  }

  std::filesystem::path old_, dir_;
};

}  // namespace boss_test
