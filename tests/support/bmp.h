// An 8-bit BMP file, field by field, for the tests and benchmarks that need
// pictures; the defaults make a valid picture with the plain layout.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

struct Bmp {
  int32_t width = 4, height = 2;
  uint16_t planes = 1, bitCount = 8;
  uint32_t compression = 0, infoSize = 40, clrUsed = 0, sizeImage = 0;
  int32_t offBits = -1;         // -1: right after the colour table
  uint32_t entries = 256;       // colour entries written
  std::vector<uint8_t> pixels;  // default: stride x |height| bytes of 1, 2, 3, ...
  int32_t truncateTo = -1;

  uint32_t Stride() const { return (static_cast<uint32_t>(std::abs(width)) + 3) / 4 * 4; }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f;
    auto p16 = [&](uint16_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
    auto p32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
    };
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
    for (uint32_t i = 0; i < entries; ++i)
      f.push_back(uint8_t(i)), f.push_back(uint8_t(i * 3)), f.push_back(uint8_t(255 - i)), f.push_back(0x5A);
    f.resize(off, 0x77);
    if (pixels.empty()) {
      for (uint32_t k = 0; k < Stride() * static_cast<uint32_t>(std::abs(height)); ++k)
        f.push_back(uint8_t(1 + k % 250));
    } else {
      f.insert(f.end(), pixels.begin(), pixels.end());
    }
    if (truncateTo >= 0) f.resize(static_cast<size_t>(truncateTo));
    return f;
  }
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace testing_support
