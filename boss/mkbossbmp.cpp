// mkbossbmp: draws BOSS.BMP, a 640 x 480 8-bit picture of a spreadsheet at
// work. Its colours sit in entries 10 to 245 of the colour table and the
// static colours fill the rest, so an identity palette changes nothing.
#include "cli.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boss/bossfont.h"

namespace {

// Paints the picture as palette indices into one in-memory buffer, then serialises it as a BMP
// file. Fill and Text do the drawing, with Bevel built on Fill, and later calls paint over earlier
// ones, so the order in main is the stacking order: grid, selection, figures, chart, status bar.
// The headers, colour table and rows are then gathered in a byte vector and written in one go.
constexpr int kW = 640, kH = 480;

// The picture's colours, each at its own index from 10 on.
enum Colour : uint8_t {
  // The values run from 10 to 23, which makes kCount 24. A new colour needs its row in kRgb at the
  // same place, since the table is read as kRgb[index - 10].
  kWhite = 10, kBlack, kTitleBlue, kFaceGrey, kShadowGrey, kGridGrey, kHeaderGrey, kSelectBlue,
  kBar1, kBar2, kBar3, kBar4, kTextBlue, kRed, kCount
};
const uint8_t kRgb[][3] = {
    {255, 255, 255}, {0, 0, 0},       {0, 0, 128},     {192, 192, 192}, {128, 128, 128},
    {216, 216, 216}, {224, 224, 224}, {196, 212, 240}, {66, 99, 165},   {176, 60, 52},
    {104, 160, 72},  {232, 176, 48},  {0, 64, 160},    {200, 0, 0},
};
// The first ten rows fill entries 0 to 9 and the last ten fill 246 to 255.
const uint8_t kStatic[20][3] = {
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
    {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
    {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
    {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

uint8_t pixels[kH * kW];  // top row first, one block

// x1 and y1 are exclusive, and the rectangle is clipped to the picture; one with no width or
// height draws nothing.
void Fill(int x0, int y0, int x1, int y1, uint8_t c) {
  for (int y = std::max(0, y0); y < std::min(kH, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(kW, x1); ++x) pixels[y * kW + x] = c;
}

void Text(int x, int y, const std::string& s, uint8_t c) { DrawBossText(pixels, kW, kH, x, y, s.c_str(), c); }

void Bevel(int x0, int y0, int x1, int y1) {
  Fill(x0, y0, x1, y1, kFaceGrey);
  Fill(x0, y0, x1, y0 + 1, kWhite);
  Fill(x0, y0, x0 + 1, y1, kWhite);
  // The shadow is drawn after the white edges, so it takes the top-right and bottom-left corners.
  Fill(x0, y1 - 1, x1, y1, kShadowGrey);
  Fill(x1 - 1, y0, x1, y1, kShadowGrey);
}

// Low byte first, as BMP wants: 0x4D42 comes out as the letters "BM".
void Put16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void Put32(std::vector<uint8_t>& v, uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i))); }

}  // namespace

int main(int argc, char** argv) {
  const std::string path = cli::Parser("mkbossbmp", "OUT.BMP", "Draws the cover picture into OUT.BMP (the build runs it).")
                               .Operands(1, 1)
                               .Parse(argc, argv)[0];
  std::memset(pixels, kWhite, sizeof pixels);
  // Title bar, menu, tool bar, formula bar.
  Fill(0, 0, kW, 18, kTitleBlue);
  Text(6, 6, "Spreadsheet - Q3 FORECAST.XLS", kWhite);
  Fill(0, 18, kW, 34, kFaceGrey);
  int mx = 8;
  for (const char* m : {"File", "Edit", "View", "Insert", "Format", "Tools", "Data", "Window", "Help"}) {
    Text(mx, 23, m, kBlack);
    // Six pixels a character plus a gap of 14: "File" at 8 puts "Edit" at 8 + 24 + 14 = 46.
    mx += 6 * static_cast<int>(std::strlen(m)) + 14;
  }
  Fill(0, 34, kW, 58, kFaceGrey);
  for (int i = 0; i < 16; ++i) {
    Bevel(6 + i * 24, 37, 28 + i * 24, 55);
    Fill(12 + i * 24, 42, 22 + i * 24, 50, i % 3 == 0 ? kTextBlue : i % 3 == 1 ? kShadowGrey : kBar4);
  }
  Fill(0, 58, kW, 76, kFaceGrey);
  Fill(4, 60, 64, 74, kWhite);
  Text(8, 64, "B4", kBlack);
  Fill(70, 60, kW - 4, 74, kWhite);
  Text(74, 64, "=SUM(B5:B9)*1.04", kBlack);

  // The grid: row numbers, column letters, cells.
  const int top = 78, rowH = 16, left = 36, colW = 75, rows = 23, cols = 8;
  Fill(0, top, kW, top + rowH, kHeaderGrey);
  Fill(0, top, left, kH - 18, kHeaderGrey);
  for (int c = 0; c < cols; ++c) Text(left + c * colW + colW / 2 - 3, top + 5, std::string(1, char('A' + c)), kBlack);
  // Two digits start three pixels further left, half a character, so that both lengths share a
  // centre.
  for (int r = 1; r <= rows; ++r) Text(r < 10 ? 16 : 13, top + r * rowH + 5, std::to_string(r), kBlack);
  for (int r = 0; r <= rows + 1; ++r) Fill(0, top + r * rowH, kW, top + r * rowH + 1, kGridGrey);
  for (int c = 0; c <= cols; ++c) Fill(left + c * colW, top, left + c * colW + 1, kH - 18, kGridGrey);
  Fill(left + colW + 1, top + 4 * rowH + 1, left + 2 * colW, top + 5 * rowH, kSelectBlue);  // B4 selected
  Fill(left + colW, top + 4 * rowH, left + 2 * colW + 1, top + 4 * rowH + 2, kBlack);
  Fill(left + colW, top + 5 * rowH - 1, left + 2 * colW + 1, top + 5 * rowH + 1, kBlack);

  const char* head[] = {"Region", "Q1", "Q2", "Q3", "Q4", "Total", "Growth", "Target"};
  for (int c = 0; c < cols; ++c) Text(left + c * colW + 4, top + rowH + 5, head[c], kTextBlue);
  const char* regions[] = {"North", "South", "East", "West", "Central", "Export", "Online"};
  const int base[] = {4210, 3875, 5120, 2980, 3345, 1870, 2655};
  for (int r = 0; r < 7; ++r) {
    const int y = top + (r + 2) * rowH + 5;
    Text(left + 4, y, regions[r], kBlack);
    int total = 0;
    for (int q = 0; q < 4; ++q) {
      // For South (r = 1) the step is 388 - 120 = 268 a quarter: 3875, 4143, 4411, 4679. The first
      // quarter is always base[r].
      const int v = base[r] + q * (97 * (r + 3) % 400) - (r % 2) * 120 * q;
      total += v;
      const std::string s = std::to_string(v);
      // Right-aligned: the text's cells end six pixels before the column's right line.
      Text(left + (q + 2) * colW - 6 - 6 * static_cast<int>(s.size()), y, s, kBlack);
    }
    const std::string t = std::to_string(total);
    Text(left + 6 * colW - 6 - 6 * static_cast<int>(t.size()), y, t, kBlack);
    // Made up from the row number, not from the quarters: North gets -4 and is the one red figure,
    // South gets 18 - 4 = 14.
    const int growth = (r * 37 % 19) - 4;
    const std::string g = std::to_string(growth) + ".0%";
    Text(left + 7 * colW - 6 - 6 * static_cast<int>(g.size()), y, g, growth < 0 ? kRed : kBlack);
    char target[16];  // formatted in place: GCC 12 misreads "$" + std::string as overlapping copies
    // Ten per cent above the total, in whole thousands, rounded down at each division: South's
    // 17108 becomes 1710 * 11 = 18810, shown as $18K.
    std::snprintf(target, sizeof target, "$%dK", total / 10 * 11 / 1000);
    Text(left + 8 * colW - 36, y, target, kBlack);
  }
  Text(left + 4, top + 10 * rowH + 5, "TOTAL", kBlack);
  // The sum of base[], written out by hand; it has to change with that table.
  Text(left + 2 * colW - 36, top + 10 * rowH + 5, "24055", kBlack);

  // A bar chart over the lower cells.
  const int cx0 = left + 10, cy0 = top + 12 * rowH + 2, cx1 = left + 6 * colW, cy1 = kH - 26;
  // The shadow goes down first and the white panel two pixels up and left of it, which leaves a
  // strip showing at the right and bottom.
  Fill(cx0, cy0, cx1, cy1, kShadowGrey);
  Fill(cx0 - 2, cy0 - 2, cx1 - 2, cy1 - 2, kWhite);
  Fill(cx0 - 2, cy0 - 2, cx1 - 2, cy0 - 1, kBlack);
  Fill(cx0 - 2, cy1 - 3, cx1 - 2, cy1 - 2, kBlack);
  Fill(cx0 - 2, cy0 - 2, cx0 - 1, cy1 - 2, kBlack);
  Fill(cx1 - 3, cy0 - 2, cx1 - 2, cy1 - 2, kBlack);
  Text(cx0 + 8, cy0 + 4, "Sales by region", kBlack);
  const uint8_t bars[] = {kBar1, kBar2, kBar3, kBar4};
  for (int r = 0; r < 7; ++r) {
    for (int q = 0; q < 4; ++q) {
      // The remainder keeps heights between 20 and 109, below the chart's title, so bars are not
      // in proportion to sales: South's third is (64 + 36) % 90 + 20 = 30.
      const int hgt = 20 + (base[r] / 60 + q * 9 * (r % 3 + 1)) % 90;
      const int x = cx0 + 20 + r * 56 + q * 11;
      Fill(x, cy1 - 14 - hgt, x + 9, cy1 - 14, bars[q]);
    }
    Text(cx0 + 20 + r * 56, cy1 - 11, std::string(regions[r]).substr(0, 5), kBlack);
  }
  // Sheet tabs and status bar.
  Fill(0, kH - 18, kW, kH, kFaceGrey);
  Text(6, kH - 12, "Ready", kBlack);
  Bevel(200, kH - 17, 260, kH - 1);
  Text(206, kH - 12, "Sheet1", kBlack);
  Text(kW - 80, kH - 12, "NUM", kBlack);

  // Bottom-up rows, 256 colours: the static ones around ours.
  std::vector<uint8_t> f;
  // Rows are 640 bytes, already a multiple of four, so they need no padding; another width might.
  const uint32_t dataOffset = 14 + 40 + 1024, imageSize = kW * kH;
  Put16(f, 0x4D42);
  Put32(f, dataOffset + imageSize);
  Put32(f, 0);
  Put32(f, dataOffset);
  Put32(f, 40);
  Put32(f, kW);
  // A positive height declares the rows bottom-up, which the loop that appends them must match.
  Put32(f, kH);
  Put16(f, 1);
  Put16(f, 8);
  Put32(f, 0);
  Put32(f, imageSize);
  Put32(f, 2835);
  Put32(f, 2835);
  Put32(f, 256);
  Put32(f, kCount - 10);
  for (int i = 0; i < 256; ++i) {
    // Entry 246 takes kStatic[10]; the unused entries 24 to 245 are black.
    const uint8_t* rgb = i < 10 ? kStatic[i] : i >= 246 ? kStatic[i - 236] : i < kCount ? kRgb[i - 10] : kStatic[0];
    // A colour table entry is stored blue, green, red, then a zero byte.
    f.push_back(rgb[2]), f.push_back(rgb[1]), f.push_back(rgb[0]), f.push_back(0);
  }
  for (int y = kH - 1; y >= 0; --y) f.insert(f.end(), pixels + y * kW, pixels + (y + 1) * kW);
  FILE* out = std::fopen(path.c_str(), "wb");
  // The result of fclose counts too, because buffered bytes may only be written, and fail, at that
  // point.
  if (!out || std::fwrite(f.data(), 1, f.size(), out) != f.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "mkbossbmp: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
