// LoadBossBitmap: reads "BOSS.BMP", an uncompressed 8-bit BMP, into a header,
// a 256-entry colour table and a new pixel buffer.
//
// Only four fields are checked: the signature, one plane, 8 bits a pixel, no
// compression. The colour table starts right after the info header
// (14 + biSize) and the pixel rows at bfOffBits, as the file says; where
// either place is impossible (before the end of the 54 header bytes, rows
// inside or before the end of the table the header declares, or past the end
// of the file) the picture is read with the fixed layout instead: table at
// 54, rows at 1078. The colour entries are what lies between the table's
// start and the rows, at most 256. A file that ends early shows what it
// holds, zeros after. Refused besides the four checks: sizes that the 16-bit
// arithmetic cannot describe, and any file that would make us allocate more
// than kAllocationLimit bytes beyond its own size, so a small file cannot
// claim a large buffer.
#include <algorithm>
#include <cstring>

#include "boss/boss_internal.h"
#include "w31/mmsystem.h"

namespace {

constexpr int64_t kHeadersEnd = 14 + 40;                 // file header and info header
constexpr int64_t kFixedRowsAt = kHeadersEnd + 256 * 4;  // 1078: behind a full table
constexpr int64_t kAllocationLimit = int64_t{64} << 20;  // beyond the file's own size

// Where the colour table and the pixel rows start in the file.
struct PictureLayout {
  int64_t tableat;
  int64_t rowsat;
};

// w and h as the low 16 bits of the header's fields, taken as signed.
bool SizeAcceptable(int32_t value, int16_t limit) {
  const auto low = static_cast<int16_t>(value);
  return low == value && low != INT16_MIN && (low < 0 ? -low : low) <= limit;
}

bool ChecksPass(const BITMAPFILEHEADER& fileheader, const BITMAPINFOHEADER& info) {
  return fileheader.bfType == 0x4D42 && info.biPlanes == 1 && info.biBitCount == 8 && info.biCompression == BI_RGB &&
         SizeAcceptable(info.biWidth, 32764) && SizeAcceptable(info.biHeight, 32767);
}

// stride x |h| in the 16-bit arithmetic the format was made for.
int32_t PixelSize(const BITMAPINFOHEADER& info) {
  const auto w = static_cast<int16_t>(info.biWidth);
  const auto h = static_cast<int16_t>(info.biHeight);
  const auto absw = static_cast<int16_t>(w < 0 ? -w : w);
  const auto absh = static_cast<int16_t>(h < 0 ? -h : h);
  const int32_t stride = int32_t{static_cast<int16_t>(static_cast<int16_t>(absw + 3) / 4)} * 4;
  return int32_t{absh} * stride;
}

// The places the headers give, or the fixed layout where one is impossible.
// In 64 bits: no sum of the file's fields can wrap.
PictureLayout LayoutOf(const BITMAPFILEHEADER& fileheader, const BITMAPINFOHEADER& info, int64_t filesize) {
  const int64_t declared = info.biClrUsed == 0 || info.biClrUsed > 256 ? 256 : info.biClrUsed;
  const int64_t tableat = 14 + int64_t{info.biSize};
  const int64_t rowsat = fileheader.bfOffBits;
  if (tableat < kHeadersEnd || tableat > filesize || rowsat < tableat + declared * 4 || rowsat > filesize)
    return {kHeadersEnd, kFixedRowsAt};
  return {tableat, rowsat};
}

}  // namespace

FarPtr<uint8_t> LoadBossBitmap(BITMAPINFOHEADER* header, RGBQUAD* colours) {
  FarPtr<uint8_t> result;
  const HMMIO file = mmioOpen("BOSS.BMP", nullptr, 0);
  if (!file) return result;

  // What a short file does not supply reads as zero.
  BITMAPFILEHEADER fileheader{};
  BITMAPINFOHEADER info{};
  mmioRead(file, &fileheader, sizeof fileheader);
  mmioRead(file, &info, sizeof info);
  const int32_t size = ChecksPass(fileheader, info) ? PixelSize(info) : -1;
  const int64_t filesize = size >= 0 ? mmioSeek(file, 0, SEEK_END_) : -1;
  if (filesize < 0 || size - filesize > kAllocationLimit) {
    mmioClose(file, 0);
    return result;
  }

  const HGLOBAL memory = GlobalAlloc(GHND, size > 0 ? static_cast<uint32_t>(size) : 1);  // zero-filled
  if (!memory) {
    mmioClose(file, 0);
    return result;
  }
  result = FarPtr<uint8_t>(GlobalLock(memory));

  const PictureLayout layout = LayoutOf(fileheader, info, filesize);
  const int64_t entries = std::min<int64_t>(256, (layout.rowsat - layout.tableat) / 4);
  RGBQUAD table[256] = {};
  if (mmioSeek(file, static_cast<int32_t>(layout.tableat), SEEK_SET_) >= 0)
    mmioRead(file, table, static_cast<int32_t>(entries * sizeof(RGBQUAD)));
  if (size > 0 && mmioSeek(file, static_cast<int32_t>(layout.rowsat), SEEK_SET_) >= 0) mmioRead(file, result, size);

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
