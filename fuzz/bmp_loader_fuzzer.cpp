// libFuzzer harness for the picture loader: any bytes as BOSS.BMP must give a
// picture whose buffer holds biSizeImage bytes, no more than 64 MiB beyond
// the file's own size, or null; never a read or write outside a buffer.
// Seeds: the BMP suite and tests/boss/crafted (files named after the fault
// each one caught).
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "boss/boss_internal.h"
#include "w31/mmsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A directory of our own, searched alone (no chdir: libFuzzer reads its
  // corpus by relative paths).
  static const std::string dir = [] {
    char d[] = "/tmp/bmp_fuzz_XXXXXX";
    if (!::mkdtemp(d)) std::abort();
    w31::mm::SetSearchDirectories({std::string(d) + "/"});
    return std::string(d) + "/";
  }();
  // Gone again when the run ends.
  static const int removed = std::atexit([] {
    std::remove((dir + "BOSS.BMP").c_str());
    ::rmdir(dir.c_str());
  });
  (void)removed;
  FILE* f = std::fopen((dir + "BOSS.BMP").c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  BITMAPINFOHEADER header;
  RGBQUAD colours[256];
  const FarPtr<uint8_t> buffer = LoadBossBitmap(&header, colours);
  if (buffer) {
    // The whole buffer is there, and the stride formula holds.
    const uint8_t* p = ResolveFar(buffer, header.biSizeImage ? header.biSizeImage : 1);
    volatile uint8_t sink = header.biSizeImage ? p[header.biSizeImage - 1] : 0;
    (void)sink;
    const uint32_t w = static_cast<uint32_t>(std::abs(static_cast<int16_t>(header.biWidth)));
    const uint32_t h = static_cast<uint32_t>(std::abs(static_cast<int16_t>(header.biHeight)));
    if (header.biSizeImage != (w + 3) / 4 * 4 * h) std::abort();
    if (header.biSizeImage > size + (size_t{64} << 20)) std::abort();
    FreeBossBitmap(buffer);
  }
  return 0;
}
