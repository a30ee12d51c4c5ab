// mkbossbmp: draws BOSS.BMP, a 640 x 480 8-bit picture of a spreadsheet at
// work. Its colours sit in entries 10 to 245 of the colour table and the
// static colours fill the rest, so an identity palette changes nothing.
#include "cli.h"
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "font5x7.h"

namespace {

constexpr int kW = 640, kH = 480;

// The picture's colours, each at its own index from 10 on.
enum Colour : uint8_t {
  kWhite = 10,
  kBlack,
  kTitleBlue,
  kFaceGrey,
  kShadowGrey,
  kGridGrey,
  kHeaderGrey,
  kSelectBlue,
  kBar1,
  kBar2,
  kBar3,
  kBar4,
  kTextBlue,
  kRed,
  kCount
};
const uint8_t kRgb[][3] = {
    {255, 255, 255}, {0, 0, 0},     {0, 0, 128},   {192, 192, 192}, {128, 128, 128}, {216, 216, 216}, {224, 224, 224},
    {196, 212, 240}, {66, 99, 165}, {176, 60, 52}, {104, 160, 72},  {232, 176, 48},  {0, 64, 160},    {200, 0, 0},
};
const uint8_t kStatic[20][3] = {
    {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},     {128, 0, 128},   {0, 128, 128},
    {192, 192, 192}, {192, 220, 192}, {166, 202, 240}, {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},
    {0, 255, 0},     {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};

uint8_t pixels[kH * kW];  // top row first, one block

void Fill(int x0, int y0, int x1, int y1, uint8_t c) {
  for (int y = std::max(0, y0); y < std::min(kH, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(kW, x1); ++x) pixels[y * kW + x] = c;
}

void Text(int x, int y, const std::string& s, uint8_t c) { font5x7::DrawText8(pixels, kW, kH, x, y, s.c_str(), c); }

void Bevel(int x0, int y0, int x1, int y1) {
  Fill(x0, y0, x1, y1, kFaceGrey);
  Fill(x0, y0, x1, y0 + 1, kWhite);
  Fill(x0, y0, x0 + 1, y1, kWhite);
  Fill(x0, y1 - 1, x1, y1, kShadowGrey);
  Fill(x1 - 1, y0, x1, y1, kShadowGrey);
}

void Put16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The grid's place and size, and the figures shared by the table and the chart.
constexpr int kTop = 78, kRowH = 16, kLeft = 36, kColW = 75, kRows = 23, kCols = 8;
const char* const kRegions[] = {"North", "South", "East", "West", "Central", "Export", "Online"};
const int kBase[] = {4210, 3875, 5120, 2980, 3345, 1870, 2655};

// Title bar, menu, tool bar, formula bar.
void DrawBars() {
  Fill(0, 0, kW, 18, kTitleBlue);
  Text(6, 6, "Spreadsheet - Q3 FORECAST.XLS", kWhite);
  Fill(0, 18, kW, 34, kFaceGrey);
  int mx = 8;
  for (const char* m : {"File", "Edit", "View", "Insert", "Format", "Tools", "Data", "Window", "Help"}) {
    Text(mx, 23, m, kBlack);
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
}

// Row numbers, column letters, grid lines, and B4 selected.
void DrawGrid() {
  Fill(0, kTop, kW, kTop + kRowH, kHeaderGrey);
  Fill(0, kTop, kLeft, kH - 18, kHeaderGrey);
  for (int c = 0; c < kCols; ++c)
    Text(kLeft + c * kColW + kColW / 2 - 3, kTop + 5, std::string(1, char('A' + c)), kBlack);
  for (int r = 1; r <= kRows; ++r) Text(r < 10 ? 16 : 13, kTop + r * kRowH + 5, std::to_string(r), kBlack);
  for (int r = 0; r <= kRows + 1; ++r) Fill(0, kTop + r * kRowH, kW, kTop + r * kRowH + 1, kGridGrey);
  for (int c = 0; c <= kCols; ++c) Fill(kLeft + c * kColW, kTop, kLeft + c * kColW + 1, kH - 18, kGridGrey);
  Fill(kLeft + kColW + 1, kTop + 4 * kRowH + 1, kLeft + 2 * kColW, kTop + 5 * kRowH, kSelectBlue);
  Fill(kLeft + kColW, kTop + 4 * kRowH, kLeft + 2 * kColW + 1, kTop + 4 * kRowH + 2, kBlack);
  Fill(kLeft + kColW, kTop + 5 * kRowH - 1, kLeft + 2 * kColW + 1, kTop + 5 * kRowH + 1, kBlack);
}

// Text right-aligned to end 6 pixels before x.
void RightText(int x, int y, const std::string& s, uint8_t c) { Text(x - 6 - 6 * static_cast<int>(s.size()), y, s, c); }

// The table: a heading row, a row of quarters, totals, growth and target per region.
void DrawFigures() {
  const char* head[] = {"Region", "Q1", "Q2", "Q3", "Q4", "Total", "Growth", "Target"};
  for (int c = 0; c < kCols; ++c) Text(kLeft + c * kColW + 4, kTop + kRowH + 5, head[c], kTextBlue);
  for (int r = 0; r < 7; ++r) {
    const int y = kTop + (r + 2) * kRowH + 5;
    Text(kLeft + 4, y, kRegions[r], kBlack);
    int total = 0;
    for (int q = 0; q < 4; ++q) {
      const int v = kBase[r] + q * (97 * (r + 3) % 400) - (r % 2) * 120 * q;
      total += v;
      RightText(kLeft + (q + 2) * kColW, y, std::to_string(v), kBlack);
    }
    RightText(kLeft + 6 * kColW, y, std::to_string(total), kBlack);
    const int growth = (r * 37 % 19) - 4;
    RightText(kLeft + 7 * kColW, y, std::to_string(growth) + ".0%", growth < 0 ? kRed : kBlack);
    char target[16];  // formatted in place: GCC 12 misreads "$" + std::string as overlapping copies
    std::snprintf(target, sizeof target, "$%dK", total / 10 * 11 / 1000);
    Text(kLeft + 8 * kColW - 36, y, target, kBlack);
  }
  Text(kLeft + 4, kTop + 10 * kRowH + 5, "TOTAL", kBlack);
  Text(kLeft + 2 * kColW - 36, kTop + 10 * kRowH + 5, "24055", kBlack);
}

// A bar chart over the lower cells, with its shadow and frame.
void DrawChart() {
  const int cx0 = kLeft + 10, cy0 = kTop + 12 * kRowH + 2, cx1 = kLeft + 6 * kColW, cy1 = kH - 26;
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
      const int hgt = 20 + (kBase[r] / 60 + q * 9 * (r % 3 + 1)) % 90;
      const int x = cx0 + 20 + r * 56 + q * 11;
      Fill(x, cy1 - 14 - hgt, x + 9, cy1 - 14, bars[q]);
    }
    Text(cx0 + 20 + r * 56, cy1 - 11, std::string(kRegions[r]).substr(0, 5), kBlack);
  }
}

// Sheet tab and status bar.
void DrawStatusBar() {
  Fill(0, kH - 18, kW, kH, kFaceGrey);
  Text(6, kH - 12, "Ready", kBlack);
  Bevel(200, kH - 17, 260, kH - 1);
  Text(206, kH - 12, "Sheet1", kBlack);
  Text(kW - 80, kH - 12, "NUM", kBlack);
}

// The file: headers, 256 colours (the static ones around ours), bottom-up rows.
std::vector<uint8_t> FileBytes() {
  std::vector<uint8_t> f;
  const uint32_t dataOffset = 14 + 40 + 1024, imageSize = kW * kH;
  Put16(f, 0x4D42);
  Put32(f, dataOffset + imageSize);
  Put32(f, 0);
  Put32(f, dataOffset);
  Put32(f, 40);
  Put32(f, kW);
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
    const uint8_t* rgb = i < 10 ? kStatic[i] : i >= 246 ? kStatic[i - 236] : i < kCount ? kRgb[i - 10] : kStatic[0];
    f.push_back(rgb[2]), f.push_back(rgb[1]), f.push_back(rgb[0]), f.push_back(0);
  }
  for (int y = kH - 1; y >= 0; --y) f.insert(f.end(), pixels + y * kW, pixels + (y + 1) * kW);
  return f;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  const cli::Parser cmd =
      cli::Parser("mkbossbmp", "OUT.BMP", "Draws the cover picture into OUT.BMP (the build runs it).").Operands(1, 1);
  const std::string path = cmd.Parse(argc, argv)[0];
  // A BMP name, compared without regard to case as boss looks for its picture.
  std::string end = path.size() > 4 ? path.substr(path.size() - 4) : "";
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (end != ".bmp") cmd.Fail("takes a file name ending in .bmp, not '" + path + "'");
  std::memset(pixels, kWhite, sizeof pixels);
  DrawBars();
  DrawGrid();
  DrawFigures();
  DrawChart();
  DrawStatusBar();
  if (!WriteFile(path, FileBytes())) {
    std::fprintf(stderr, "mkbossbmp: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
