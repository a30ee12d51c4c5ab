// LoadBossBitmap: reads "BOSS.BMP", an uncompressed 8-bit BMP, into a header,
// a 256-entry colour table and a new pixel buffer.
//
// A valid file is read as it is laid out: the colour table starts right after
// the info header (14 + biSize), holds biClrUsed entries (0 meaning 256; the
// rest are zero), and the pixel rows start at bfOffBits. A file is refused
// when these places do not fit it: a colour table past its end, pixel rows
// that start inside the headers or the table or past the end, less than one
// row of pixels. What a longer short file does not supply reads as zero, but
// never more than kMissingLimit bytes of it: a small file cannot make us
// allocate a large buffer. Files the 16-bit arithmetic cannot describe, and
// pixel sizes that cannot be allocated, are not acceptable either.
#include <cstring>

#include "boss/boss.h"
#include "mmsystem/mmsystem.h"

namespace {

// The most pixel bytes a picture may lack at the end of its file.
constexpr int64_t kMissingLimit = int64_t{64} << 20;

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

  // Where the table and the rows lie, in 64 bits: no sum of the file's
  // fields can wrap.
  const int64_t fileSize = mmioSeek(file, 0, SEEK_END_);
  const uint32_t entries = info.biClrUsed ? info.biClrUsed : 256;
  const int64_t tableAt = 14 + int64_t{info.biSize};
  const int64_t tableEnd = tableAt + int64_t{entries} * 4;
  const int64_t rowsAt = fileHeader.bfOffBits;
  const int64_t present = fileSize - rowsAt;  // pixel bytes in the file
  if (fileSize < 0 || tableAt > fileSize || rowsAt < tableEnd || rowsAt > fileSize ||
      (size > 0 && (present < stride || size - present > kMissingLimit))) {
    mmioClose(file, 0);
    return result;
  }

  const HGLOBAL memory = GlobalAlloc(GHND, size > 0 ? static_cast<uint32_t>(size) : 1);  // zero-filled
  if (!memory) {
    mmioClose(file, 0);
    return result;
  }
  result = GlobalLock(memory).as<uint8_t>();

  RGBQUAD table[256] = {};
  mmioSeek(file, static_cast<int32_t>(tableAt), SEEK_SET_);
  mmioRead(file, table, static_cast<int32_t>(entries * sizeof(RGBQUAD)));
  if (size > 0) {
    mmioSeek(file, static_cast<int32_t>(rowsAt), SEEK_SET_);
    mmioRead(file, result, size);
  }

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
