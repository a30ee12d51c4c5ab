// LoadBossBitmap: the fixed checks, the layout as the file gives it or the
// fixed one where the file's cannot be, short files, and files outside what
// the format's 16-bit arithmetic or the memory bound covers.
#include <sys/mman.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

#include "boss/fixture.h"
#include "support/process.h"

namespace {

using namespace boss_test;

class Loader : public InDirectory {
 protected:
  // Destinations filled with a marker, to see what is written.
  BITMAPINFOHEADER header;
  RGBQUAD colours[256];
  void SetUp() override {
    InDirectory::SetUp();
    std::memset(&header, 0xAB, sizeof header);
    std::memset(colours, 0xCD, sizeof colours);
  }
  FarPtr<uint8_t> Load(const Bmp& b) {
    Write(b.Bytes());
    return LoadBossBitmap(&header, colours);
  }
  bool Untouched() const {
    const auto* h = reinterpret_cast<const uint8_t*>(&header);
    const auto* c = reinterpret_cast<const uint8_t*>(colours);
    return std::all_of(h, h + sizeof header, [](uint8_t v) { return v == 0xAB; }) &&
           std::all_of(c, c + sizeof colours, [](uint8_t v) { return v == 0xCD; });
  }
  static std::vector<uint8_t> Pixels(FarPtr<uint8_t> p, uint32_t n) {
    const uint8_t* host = ResolveFar(p, n);
    return {host, host + n};
  }
};

TEST_F(Loader, ReadsHeaderTableAndPaddedRows) {
  Bmp b;
  b.width = 641;
  b.height = 3;
  b.sizeImage = 12345;  // whatever the file says
  const FarPtr<uint8_t> p = Load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(header.biSize, 40u);
  EXPECT_EQ(header.biWidth, 641);
  EXPECT_EQ(header.biHeight, 3);
  EXPECT_EQ(header.biSizeImage, 1932u) << "stride 644 x 3";
  EXPECT_EQ(header.biXPelsPerMeter, 2835);
  EXPECT_EQ(header.biClrImportant, 7u);
  EXPECT_EQ(colours[200].rgbBlue, 200);
  EXPECT_EQ(colours[200].rgbGreen, uint8_t(600));
  EXPECT_EQ(colours[200].rgbRed, 55);
  EXPECT_EQ(colours[200].rgbReserved, 0x5A);
  std::vector<uint8_t> expected;
  for (uint32_t k = 0; k < 1932; ++k) expected.push_back(uint8_t(1 + k % 250));  // padding included
  EXPECT_EQ(Pixels(p, 1932), expected);
  const std::vector<std::string> j = Journal();
  EXPECT_EQ(j.front(), "mmioOpen(\"BOSS.BMP\", NULL, 0x0)");
  EXPECT_EQ(Find(j, "mmioClose"), static_cast<int>(j.size()) - 1);
  FreeBossBitmap(p);
}

struct StrideCase {
  int32_t width, height;
  uint32_t size;
};

TEST_F(Loader, StrideAndSize) {
  for (StrideCase c : {StrideCase{640, 480, 307200},
                       {641, 1, 644},
                       {1, 1, 4},
                       {0, 5, 0},
                       {7, 0, 0},
                       {-3, 2, 8},
                       {5, -2, 16},
                       {32764, 1, 32764},
                       {1, 32767, 4 * 32767}}) {
    Bmp b;
    b.width = c.width;
    b.height = c.height;
    const FarPtr<uint8_t> p = Load(b);
    ASSERT_TRUE(p) << c.width << "x" << c.height;
    EXPECT_EQ(header.biSizeImage, c.size) << c.width << "x" << c.height;
    EXPECT_EQ(header.biHeight, c.height) << "handed back with its sign";
    FreeBossBitmap(p);
  }
}

TEST_F(Loader, RefusedFilesWriteNothingAndAreClosed) {
  struct Case {
    const char* what;
    void (*spoil)(Bmp&);
  };
  const Case cases[] = {
      {"not BM", [](Bmp&) {}},
      {"two planes", [](Bmp& b) { b.planes = 2; }},
      {"4 bits", [](Bmp& b) { b.bitCount = 4; }},
      {"24 bits", [](Bmp& b) { b.bitCount = 24; }},
      {"run-length", [](Bmp& b) { b.compression = 1; }},
      {"compression high bits", [](Bmp& b) { b.compression = 0x10000; }},
      {"width past 16 bits", [](Bmp& b) { b.width = 0x10010; }},
      {"width 32765", [](Bmp& b) { b.width = 32765; }},
      {"height 0x8000", [](Bmp& b) { b.height = -32768; }},
      {"cut before the bit count", [](Bmp& b) { b.truncateTo = 28; }},
      {"cut inside the signature", [](Bmp& b) { b.truncateTo = 1; }},
  };
  for (const Case& c : cases) {
    Bmp b;
    c.spoil(b);
    std::vector<uint8_t> bytes = b.Bytes();
    if (std::string(c.what) == "not BM") bytes[0] = 'X';
    Write(bytes);
    std::memset(&header, 0xAB, sizeof header);
    std::memset(colours, 0xCD, sizeof colours);
    w31::sim::ClearJournal();
    EXPECT_FALSE(LoadBossBitmap(&header, colours)) << c.what;
    EXPECT_TRUE(Untouched()) << c.what;
    EXPECT_EQ(Calls("mmioClose").size(), 1u) << c.what;
  }
  std::remove("BOSS.BMP");
  w31::sim::ClearJournal();
  EXPECT_FALSE(LoadBossBitmap(&header, colours));
  EXPECT_TRUE(Untouched());
  EXPECT_TRUE(Calls("mmioClose").empty()) << "closed only where opened";
}

// count bytes of the file from offset, zeros past its end: what a reader of
// the fixed layout sees there.
std::vector<uint8_t> BytesAt(const std::vector<uint8_t>& file, size_t offset, size_t count) {
  std::vector<uint8_t> out(count, 0);
  for (size_t k = 0; k < count && offset + k < file.size(); ++k) out[k] = file[offset + k];
  return out;
}

void Put32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(v >> (8 * i));
}

// A plain 8 x 2 picture (table at 54, rows at 1078) whose header puts the
// table or the rows where they cannot be: it is read as the fixed layout.
TEST_F(Loader, ImpossiblePlacesReadAsTheFixedLayout) {
  struct Case {
    const char* what;
    size_t field;  // 10: bfOffBits, 14: biSize
    uint32_t value;
  };
  Bmp plain;
  plain.width = 8;
  const uint32_t end = static_cast<uint32_t>(plain.Bytes().size());  // 1094
  const Case cases[] = {
      {"rows at 0", 10, 0},
      {"rows inside the headers", 10, 20},
      {"rows at the table", 10, 54},
      {"rows inside the table", 10, 54 + 512},
      {"rows one byte before the table's end", 10, 1077},
      {"rows past the end", 10, end + 1},
      {"biSize 0", 14, 0},
      {"biSize 12, a core header's", 14, 12},
      {"biSize 39: the table inside the headers", 14, 39},
      {"biSize that wraps 14 + biSize to 6", 14, 0xFFFFFFF8},
      {"biSize past the end", 14, 100000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = plain.Bytes();
    Put32(bytes, c.field, c.value);
    Write(bytes);
    const FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(header.biSizeImage, 16u) << c.what;
    EXPECT_EQ(c.field == 14 ? header.biSize : c.value, c.value) << c.what << ": biSize handed back as read";
    EXPECT_EQ(colours[200].rgbRed, 55) << c.what;
    EXPECT_EQ(std::memcmp(colours, BytesAt(bytes, 54, 1024).data(), 1024), 0) << c.what << ": the table at 54";
    EXPECT_EQ(Pixels(p, 16), BytesAt(bytes, 1078, 16)) << c.what << ": the rows at 1078";
    EXPECT_EQ(Pixels(p, 16)[0], 1) << c.what;
    FreeBossBitmap(p);
  }
}

// Places that fit the file are read where the headers put them; the colour
// entries are what lies between the table's start and the rows, up to 256.
TEST_F(Loader, PossiblePlacesReadAsTheHeadersSay) {
  struct Case {
    const char* what;
    void (*make)(Bmp&);
    uint32_t entries;  // colour entries from the file; the rest are zero
  };
  const Case cases[] = {
      {"the plain layout", [](Bmp&) {}, 256},
      {"biClrUsed 16 in front of a full table", [](Bmp& b) { b.clrUsed = 16; }, 256},
      {"biClrUsed 300 in front of a full table", [](Bmp& b) { b.clrUsed = 300; }, 256},
      {"biClrUsed 4 and a table of 4", [](Bmp& b) { b.clrUsed = 4, b.entries = 4; }, 4},
      {"a table of 100 and biClrUsed 100", [](Bmp& b) { b.clrUsed = 100, b.entries = 100; }, 100},
      {"a 124-byte header", [](Bmp& b) { b.infoSize = 124; }, 256},
      {"100 bytes between table and rows", [](Bmp& b) { b.offBits = 1078 + 100; }, 256},
  };
  for (const Case& c : cases) {
    Bmp b;
    b.width = 8;
    c.make(b);
    const FarPtr<uint8_t> p = Load(b);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(header.biSize, b.infoSize) << c.what;
    for (uint32_t i = 0; i < 256; ++i) {
      const RGBQUAD& e = colours[i];
      const RGBQUAD want = i < c.entries ? RGBQUAD{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), 0x5A} : RGBQUAD{};
      ASSERT_TRUE(e.rgbBlue == want.rgbBlue && e.rgbGreen == want.rgbGreen && e.rgbRed == want.rgbRed &&
                  e.rgbReserved == want.rgbReserved)
          << c.what << ": entry " << i;
    }
    std::vector<uint8_t> rows;
    for (uint8_t k = 1; k <= 16; ++k) rows.push_back(k);
    EXPECT_EQ(Pixels(p, 16), rows) << c.what << ": the rows from bfOffBits";
    FreeBossBitmap(p);
  }
}

// A file that ends early shows what it holds, zeros after: cut inside its
// headers (after the checked fields), its table, before or inside its rows.
TEST_F(Loader, AFileCutShortShowsWhatItHoldsZerosAfter) {
  Bmp b;
  b.width = 64;  // 64 x 2: 128 pixel bytes
  for (int32_t cut : {34, 40, 54, 54 + 42, 1078 - 1, 1078, 1078 + 1, 1078 + 63, 1078 + 64, 1078 + 127}) {
    b.truncateTo = cut;
    const std::vector<uint8_t> bytes = b.Bytes();
    const FarPtr<uint8_t> p = Load(b);
    ASSERT_TRUE(p) << "cut at " << cut;
    EXPECT_EQ(header.biSizeImage, 128u) << cut;
    EXPECT_EQ(std::memcmp(colours, BytesAt(bytes, 54, 1024).data(), 1024), 0) << "cut at " << cut;
    EXPECT_EQ(Pixels(p, 128), BytesAt(bytes, 1078, 128)) << "cut at " << cut;
    FreeBossBitmap(p);
  }
  // By eye: inside entry 10, its blue and green are there; inside the rows,
  // the pixels up to the cut.
  b.truncateTo = 54 + 42;
  FarPtr<uint8_t> p = Load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(colours[9].rgbRed, 246);
  EXPECT_EQ(colours[10].rgbBlue, 10);
  EXPECT_EQ(colours[10].rgbGreen, 30);
  EXPECT_EQ(colours[10].rgbRed, 0);
  EXPECT_EQ(colours[11].rgbBlue, 0);
  FreeBossBitmap(p);
  b.truncateTo = 1078 + 63;
  p = Load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(Pixels(p, 128)[62], 63);
  EXPECT_EQ(Pixels(p, 128)[63], 0);
  FreeBossBitmap(p);
  // Cut after the compression field: the rest of the header reads as zero.
  b.truncateTo = 34;
  p = Load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(header.biWidth, 64);
  EXPECT_EQ(header.biXPelsPerMeter, 0);
  EXPECT_EQ(header.biClrImportant, 0u);
  FreeBossBitmap(p);
}

TEST_F(Loader, WhatAShortFileDoesNotSupplyIsZero) {
  Bmp b;
  b.width = 100;
  b.height = 10;
  b.truncateTo = 1078 + 250;  // a quarter of the pixels
  const FarPtr<uint8_t> p = Load(b);
  ASSERT_TRUE(p);
  const std::vector<uint8_t> px = Pixels(p, 1000);
  EXPECT_EQ(px[249], 250);
  EXPECT_TRUE(std::all_of(px.begin() + 250, px.end(), [](uint8_t v) { return v == 0; }));
  FreeBossBitmap(p);

  Bmp empty;  // no pixels to hold: nothing is needed after the table
  empty.width = 0;
  empty.truncateTo = 1078;
  const FarPtr<uint8_t> e = Load(empty);
  EXPECT_TRUE(e);
  EXPECT_EQ(header.biSizeImage, 0u);
  FreeBossBitmap(e);
}

// Files made to mislead a loader that trusts the headers (tests/boss/crafted,
// made by its make-crafted.py; also seeds of the picture fuzzer).
std::vector<std::filesystem::path> CraftedFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(W31_SOURCE_DIR) / "tests/boss/crafted"))
    if (e.path().extension() == ".bmp") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// What each crafted file shows: the colour entries and pixel bytes that come
// from the file (the rest zero), or refused. The files hold entry i as
// (i, 3i, 255 - i, 0) at 54 and pixel k as 1 + k % 250 at 1078.
TEST_F(Loader, CraftedFilesShowWhatTheFixedPlacesHold) {
  struct Shows {
    bool refused;
    uint32_t entries, pixels, size;
  };
  const std::map<std::string, Shows> expected = {
      {"bisize-wraps.bmp", {false, 256, 16, 16}},
      {"bisize-past-end.bmp", {false, 256, 16, 16}},
      {"offbits-in-headers.bmp", {false, 256, 16, 16}},
      {"offbits-in-table.bmp", {false, 256, 16, 16}},
      {"offbits-past-end.bmp", {false, 256, 16, 16}},
      {"ends-in-table.bmp", {false, 10, 0, 16}},
      {"less-than-a-row.bmp", {false, 256, 63, 256}},
      // 256 MB of pixels claimed by files of 1 KB and 17 KB.
      {"claims-16000x16000-no-rows.bmp", {true, 0, 0, 0}},
      {"claims-16000x16000-one-row.bmp", {true, 0, 0, 0}},
  };
  const auto files = CraftedFiles();
  ASSERT_EQ(files.size(), expected.size());
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    ASSERT_EQ(expected.count(name), 1u) << name << " has no expectation here";
    const Shows& s = expected.at(name);
    std::filesystem::copy_file(f, dir_ / "BOSS.BMP", std::filesystem::copy_options::overwrite_existing);
    std::memset(&header, 0xAB, sizeof header);
    std::memset(colours, 0xCD, sizeof colours);
    w31::sim::ClearJournal();
    const FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
    EXPECT_EQ(Calls("mmioClose").size(), 1u) << name;
    if (s.refused) {
      EXPECT_FALSE(p) << name;
      EXPECT_TRUE(Untouched()) << name;
      continue;
    }
    ASSERT_TRUE(p) << name;
    ASSERT_EQ(header.biSizeImage, s.size) << name;
    for (uint32_t i = 0; i < 256; ++i) {
      const RGBQUAD want = i < s.entries ? RGBQUAD{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), 0} : RGBQUAD{};
      EXPECT_EQ(std::memcmp(&colours[i], &want, 4), 0) << name << ": entry " << i;
    }
    const std::vector<uint8_t> px = Pixels(p, s.size);
    for (uint32_t k = 0; k < s.size; ++k)
      EXPECT_EQ(px[k], k < s.pixels ? uint8_t(1 + k % 250) : 0) << name << ": pixel " << k;
    FreeBossBitmap(p);
  }
}

// The most address space the process ever held while loading, beyond what it
// held before, in bytes. Measured in a child: the kernel's peak (VmPeak) is
// first brought level with the current size by a reservation that is kept,
// so any mapping made while loading raises the peak by its own size.
int64_t PeakGrowthWhileLoading() {
  auto status = [](const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return static_cast<int64_t>(std::stoll(line.substr(std::strlen(field)))) * 1024;
    return int64_t{-1};
  };
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int64_t gap = status("VmPeak:") - status("VmSize:");
    if (gap > 0)
      ::mmap(nullptr, static_cast<size_t>(gap), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const int64_t before = status("VmPeak:");
    BITMAPINFOHEADER h;
    RGBQUAD c[256];
    FreeBossBitmap(LoadBossBitmap(&h, c));
    const int64_t growth = status("VmPeak:") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return growth;
}

TEST_F(Loader, NoFileMakesItAllocateMoreThan64MiBBeyondItsSize) {
  if (testing_support::Emulated()) GTEST_SKIP() << "under an emulator /proc/self/status gives the emulator's own peak";
  constexpr int64_t kLimit = int64_t{64} << 20;
  // The measure itself: a picture of 8 MB is seen.
  Bmp big;
  big.width = 4096;
  big.height = 2048;
  Write(big.Bytes());
  const int64_t seen = PeakGrowthWhileLoading();
  EXPECT_GE(seen, 8 << 20);
  EXPECT_LT(seen, 2 * (8 << 20));

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (const auto& f : CraftedFiles()) {
    std::ifstream in(f, std::ios::binary);
    cases.push_back({f.filename().string(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
  }
  // Just inside the limit: 4 rows of 16384 x 4100 in the file, the rest (64 MiB) zero.
  Bmp edge;
  edge.width = 16384;
  edge.height = 4100;
  edge.pixels.assign(4 * 16384, 9);
  cases.push_back({"64 MiB missing", edge.Bytes()});
  Bmp past = edge;
  past.height = 4101;
  cases.push_back({"64 MiB and a row missing", past.Bytes()});
  for (const Case& c : cases) {
    Write(c.bytes);
    const int64_t growth = PeakGrowthWhileLoading();
    ASSERT_GE(growth, 0) << c.what;
    EXPECT_LE(growth, kLimit + static_cast<int64_t>(c.bytes.size()) + (1 << 20)) << c.what;
  }
  Write(edge.Bytes());
  FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
  EXPECT_TRUE(p) << "64 MiB missing is still read, as zeros";
  FreeBossBitmap(p);
  Write(past.Bytes());
  EXPECT_FALSE(LoadBossBitmap(&header, colours)) << "a row more is refused";
}

TEST_F(Loader, TheNameIsMatchedWithoutRegardToCase) {
  Write(Bmp{}.Bytes(), "Boss.bmp");
  const FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
  EXPECT_TRUE(p);
  FreeBossBitmap(p);
}

// Every file of the corpus: a picture or null, never a fault. The 127 x 64
// pictures that are accepted show what g/pal8.bmp shows.
TEST_F(Loader, TheBmpSuite) {
  const std::filesystem::path corpus = std::filesystem::path(W31_SOURCE_DIR) / "../shared/corpus/bmpsuite";
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  auto rgb = [&](FarPtr<uint8_t> p) {
    std::vector<uint8_t> out;
    const int w = std::abs(header.biWidth), h = std::abs(header.biHeight);
    const uint32_t stride = (w + 3) / 4 * 4;
    const uint8_t* px = ResolveFar(p, header.biSizeImage);
    for (int y = 0; y < h; ++y) {
      const int row = header.biHeight > 0 ? h - 1 - y : y;
      for (int x = 0; x < w; ++x) {
        const RGBQUAD& c = colours[px[row * stride + x]];
        out.insert(out.end(), {c.rgbRed, c.rgbGreen, c.rgbBlue});
      }
    }
    return out;
  };
  std::vector<uint8_t> reference;
  std::map<std::string, bool> accepted;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
    if (e.path().extension() == ".bmp") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::filesystem::copy_file(f, dir_ / "BOSS.BMP", std::filesystem::copy_options::overwrite_existing);
    const FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
    const std::string name = f.parent_path().filename().string() + "/" + f.filename().string();
    accepted[name] = static_cast<bool>(p);
    if (p && std::abs(header.biWidth) == 127 && std::abs(header.biHeight) == 64) {
      if (name == "g/pal8.bmp") reference = rgb(p);
    }
    FreeBossBitmap(p);
  }
  for (const char* good :
       {"g/pal8.bmp", "g/pal8-0.bmp", "g/pal8topdown.bmp", "g/pal8v4.bmp", "g/pal8v5.bmp", "g/pal8w124.bmp",
        "g/pal8w125.bmp", "g/pal8w126.bmp", "g/pal8nonsquare.bmp", "q/pal8offs.bmp", "b/pal8badindex.bmp",
        "q/pal8oversizepal.bmp", "b/badpalettesize.bmp", "q/pal8os2v2.bmp", "q/pal8os2v2-16.bmp"})
    EXPECT_TRUE(accepted[good]) << good;
  for (const char* bad :
       {"g/pal1.bmp", "g/pal4.bmp", "g/pal8rle.bmp", "g/pal8os2.bmp", "g/rgb24.bmp", "q/pal8os2sp.bmp",
        "b/badplanes.bmp", "b/badbitcount.bmp", "b/shortfile.bmp", "b/reallybig.bmp", "b/rletopdown.bmp"})
    EXPECT_FALSE(accepted[bad]) << bad;
  ASSERT_FALSE(reference.empty());
  for (const char* same : {"g/pal8-0.bmp", "g/pal8topdown.bmp", "g/pal8v4.bmp", "g/pal8v5.bmp", "q/pal8offs.bmp",
                           "q/pal8oversizepal.bmp", "q/pal8os2v2.bmp"}) {
    std::filesystem::copy_file(corpus / same, dir_ / "BOSS.BMP", std::filesystem::copy_options::overwrite_existing);
    const FarPtr<uint8_t> p = LoadBossBitmap(&header, colours);
    ASSERT_TRUE(p) << same;
    EXPECT_EQ(rgb(p), reference) << same << " shows the same picture";
    FreeBossBitmap(p);
  }
}

}  // namespace
