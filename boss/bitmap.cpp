// LoadBossBitmap: reads "BOSS.BMP", an uncompressed 8-bit BMP, into a header,
// a 256-entry colour table and a new pixel buffer.
//
// A valid file is read as it is laid out: the colour table starts right after
// the info header (14 + biSize), holds biClrUsed entries (0 meaning 256; the
// rest are zero), and the pixel rows start at bfOffBits. What a short file
// does not supply reads as zero. Files the 16-bit arithmetic cannot describe,
// and pixel sizes that cannot be allocated, are not acceptable.
#include <cstring>

#include "boss/boss.h"
#include "mmsystem/mmsystem.h"

namespace {

// w and h as the low 16 bits of the header's fields, taken as signed.
bool SizeAcceptable(int32_t value, int16_t limit) {
  const auto low = static_cast<int16_t>(value);
  return low == value && low != INT16_MIN && (low < 0 ? -low : low) <= limit;
}

}  // namespace

FarPtr<uint8_t> LoadBossBitmap(BITMAPINFOHEADER* header, RGBQUAD* colours) {
  FarPtr<uint8_t> result;
  const HMMIO file = mmioOpen("BOSS.BMP", nullptr, 0);
  if (!file) return result;

  BITMAPFILEHEADER fileHeader{};
  BITMAPINFOHEADER info{};
  const bool whole = mmioRead(file, &fileHeader, sizeof fileHeader) == sizeof fileHeader &&
                     mmioRead(file, &info, sizeof info) == sizeof info;
  if (!whole || fileHeader.bfType != 0x4D42 || info.biPlanes != 1 || info.biBitCount != 8 ||
      info.biCompression != BI_RGB || info.biSize < sizeof(BITMAPINFOHEADER) || info.biClrUsed > 256 ||
      !SizeAcceptable(info.biWidth, 32764) || !SizeAcceptable(info.biHeight, 32767)) {
    mmioClose(file, 0);
    return result;
  }

  // The stride and size in the 16-bit arithmetic the format was made for.
  const auto w = static_cast<int16_t>(info.biWidth);
  const auto h = static_cast<int16_t>(info.biHeight);
  const auto absW = static_cast<int16_t>(w < 0 ? -w : w);
  const auto absH = static_cast<int16_t>(h < 0 ? -h : h);
  const int32_t stride = int32_t{static_cast<int16_t>(static_cast<int16_t>(absW + 3) / 4)} * 4;
  const int32_t size = int32_t{absH} * stride;

  const HGLOBAL memory = GlobalAlloc(GHND, size > 0 ? static_cast<uint32_t>(size) : 1);  // zero-filled
  if (!memory) {
    mmioClose(file, 0);
    return result;
  }
  result = GlobalLock(memory).as<uint8_t>();

  RGBQUAD table[256] = {};
  const uint32_t entries = info.biClrUsed ? info.biClrUsed : 256;
  if (mmioSeek(file, static_cast<int32_t>(14 + info.biSize), SEEK_SET_) >= 0 && 14 + info.biSize <= INT32_MAX)
    mmioRead(file, table, static_cast<int32_t>(entries * sizeof(RGBQUAD)));
  if (size > 0 && fileHeader.bfOffBits <= INT32_MAX && mmioSeek(file, static_cast<int32_t>(fileHeader.bfOffBits), SEEK_SET_) >= 0)
    mmioRead(file, result, size);

  info.biSizeImage = static_cast<uint32_t>(size);
  std::memcpy(colours, table, sizeof table);
  *header = info;
  mmioClose(file, 0);
  return result;
}

void FreeBossBitmap(FarPtr<uint8_t> buffer) {
  if (!buffer) return;
  GlobalUnlock(buffer.selector());
  GlobalFree(buffer.selector());
}
