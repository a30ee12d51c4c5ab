// mmio: files found as the old platform found them, and buffered reads into
// host memory or a huge far block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "w31/mmsystem.h"

namespace {

namespace fs = std::filesystem;

// Covers how a data file is found and how an open one is read. The fixture makes two directories,
// first and second, under a root named after the process; a test writes its files there and must
// set the search directories itself before it opens a bare name. TearDown empties that list, which
// outlives a single test, and deletes the root.
class Mmio : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("mmio_test_" + std::to_string(::getpid()));
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
  }
  void TearDown() override {
    w31::mm::SetSearchDirectories({});
    fs::remove_all(root);
  }
  // A failed ASSERT leaves only this function, so the calling test goes on without its file and
  // fails at its own checks.
  void Write(const fs::path& p, const std::vector<uint8_t>& bytes) const {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The trailing slash matters: the expected paths are made by adding the file name straight to
  // this string.
  std::string Dir(const char* name) const { return (root / name).string() + "/"; }
  fs::path root;
};

TEST_F(Mmio, ABareNameIsLookedForInEachDirectoryInTurnWithoutRegardToCase) {
  w31::mm::SetSearchDirectories({Dir("first"), Dir("second")});
  Write(root / "second" / "Boss.Bmp", {1});
  // The result carries the name as spelled on disk, not as asked for.
  EXPECT_EQ(w31::mm::FindDataFile("BOSS.BMP"), Dir("second") + "Boss.Bmp");
  Write(root / "first" / "boss.bmp", {2});
  EXPECT_EQ(w31::mm::FindDataFile("BOSS.BMP"), Dir("first") + "boss.bmp") << "the first directory wins";
  EXPECT_EQ(w31::mm::FindDataFile("NONE.BMP"), "");
  fs::create_directories(root / "first" / "dir.bmp");
  EXPECT_EQ(w31::mm::FindDataFile("DIR.BMP"), "") << "a directory is not a file";
  const std::string path = (root / "second" / "Boss.Bmp").string();
  EXPECT_EQ(w31::mm::FindDataFile(path), path) << "a path is taken as it stands";
  EXPECT_EQ(w31::mm::FindDataFile(Dir("second") + "BOSS.BMP"), "") << "and its case matters";
}

TEST_F(Mmio, ReadsSeeksAndRefusals) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  Write(root / "first" / "DATA.BIN", bytes);
  w31::mm::SetSearchDirectories({Dir("first")});
  EXPECT_EQ(mmioOpen("DATA.BIN", nullptr, 0x0001), 0) << "read only";
  EXPECT_EQ(mmioOpen("MISSING.BIN", nullptr, MMIO_READ), 0);
  EXPECT_EQ(mmioOpen(nullptr, nullptr, MMIO_READ), 0);
  const HMMIO h = mmioOpen("data.bin", nullptr, MMIO_READ);
  ASSERT_NE(h, 0);
  uint8_t buf[8];
  EXPECT_EQ(mmioRead(h, buf, 4), 4);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(mmioSeek(h, 298, SEEK_SET_), 298);
  EXPECT_EQ(mmioRead(h, buf, 8), 2) << "what is left";
  EXPECT_EQ(mmioRead(h, buf, 8), 0) << "at the end";
  EXPECT_EQ(mmioRead(h, buf, -1), -1);
  EXPECT_EQ(mmioSeek(h, -1, SEEK_SET_), -1);
  // The failed read and seek just before left the position at 300, where the short read of 2 bytes
  // from 298 had put it.
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR_), 300) << "from where it stands";
  EXPECT_EQ(mmioSeek(h, -10, SEEK_END_), 290) << "from the end";
  EXPECT_EQ(mmioSeek(h, 0, 3), -1) << "no such origin";
  EXPECT_EQ(mmioClose(h, 0), 0);
  EXPECT_EQ(mmioClose(h, 0), 1) << "closed";
  EXPECT_EQ(mmioRead(h, buf, 1), -1);
}

// A huge read lands across the block's 64 KB tiles; one past the block's
// end is refused before anything is read.
TEST_F(Mmio, AHugeReadFillsAFarBlockAcrossItsTiles) {
  // 70000 bytes are one full tile of 65536 and 4464 bytes of a second, so one read has to cross
  // from the first to the second.
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  Write(root / "first" / "BIG.BIN", bytes);
  w31::mm::SetSearchDirectories({Dir("first")});
  const HGLOBAL block = GlobalAlloc(GHND, 70000);
  const FarPtr<uint8_t> p = FarPtr<uint8_t>(GlobalLock(block));
  const HMMIO h = mmioOpen("BIG.BIN", nullptr, MMIO_READ);
  ASSERT_NE(h, 0);
  // Starting at offset 1, the read would need 70001 bytes of the block. The full count from the
  // next read shows that the refusal also left the file's position at 0.
  EXPECT_EQ(mmioRead(h, HugeAdd(p, 1), 70000), -1) << "one byte past the block";
  EXPECT_EQ(mmioRead(h, p, 70000), 70000);
  // Offset 69999 is byte 4463 of the second tile; 69999 * 7 cut to eight bits is 9, which the
  // zeroed block could not show by itself.
  EXPECT_EQ(*ResolveFar(HugeAdd(p, 69999)), static_cast<uint8_t>(69999 * 7)) << "through the second tile's selector";
  EXPECT_EQ(*ResolveFar(HugeAdd(p, 65536)), static_cast<uint8_t>(65536 * 7));
  mmioClose(h, 0);
  GlobalUnlock(block);
  GlobalFree(block);
}

}  // namespace
