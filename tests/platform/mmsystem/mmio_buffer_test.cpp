// mmio's buffered reading: any mix of seeks and reads, small and large,
// across buffer boundaries, gives the file's bytes; the positions seek
// reports; a file that is reopened many times reads the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "w31/mmsystem.h"
#include "support/bmp.h"

namespace {

// Checks buffered reads against a copy of the file kept in memory. SetUp fills bytes_ with a
// pattern, writes it to DATA.BIN in a directory named after the process and makes that the search
// directory, so the tests open the file by its bare name. Each test then compares what mmioRead
// and mmioSeek give with bytes_ or with a position it works out itself. TearDown clears the search
// list and removes the directory.
class Mmio : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mmio_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // i * 7 alone repeats every 256 bytes, so the same place in two buffers would look alike. The
    // i / 251 term shifts it: byte 0 is 0, byte 8192 is 32 and byte 16384 is 65, and a read from
    // the wrong buffer shows.
    for (size_t i = 0; i < 3 * 8192 + 123; ++i) bytes_.push_back(uint8_t(i * 7 + i / 251));
    testing_support::WriteFile((dir_ / "DATA.BIN").string(), bytes_);
    w31::mm::SetSearchDirectories({dir_.string() + "/"});
  }
  void TearDown() override {
    w31::mm::SetSearchDirectories({});
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::vector<uint8_t> bytes_;
};

struct Step {
  int16_t origin;  // -1: no seek, only the read
  int32_t offset;
  int32_t count;
};

TEST_F(Mmio, SeeksAndReadsGiveTheFilesBytes) {
  const int32_t size = static_cast<int32_t>(bytes_.size());
  // The steps share one running position, so their order matters. The first four reads end at 14,
  // 54, 1078 and 9078, the last of them crossing 8192; the read of 4 at 8190 crosses it again and
  // leaves the large read to start at 8194.
  const Step steps[] = {
      {-1, 0, 14},           {-1, 0, 40},
      {-1, 0, 1024},         {-1, 0, 8000},  // through the first buffer's end
      {SEEK_SET_, 3, 5},     {SEEK_CUR_, 100, 9000},
      {SEEK_SET_, 8190, 4},  {-1, 0, 16384},  // large, from the buffer's tail on
      {SEEK_END_, -10, 100}, {-1, 0, 5},
      {SEEK_END_, 0, 1},     {SEEK_SET_, size + 50, 3},  // at and past the end
      {SEEK_SET_, 0, size},  {SEEK_SET_, 1, 0},
      {SEEK_CUR_, -1, 2},
  };
  const HMMIO h = mmioOpen("data.bin", nullptr, MMIO_READ);  // found without regard to case
  ASSERT_NE(h, 0);
  int64_t position = 0;
  for (const Step& s : steps) {
    if (s.origin >= 0) {
      const int64_t base = s.origin == SEEK_SET_ ? 0 : s.origin == SEEK_CUR_ ? position : size;
      position = base + s.offset;
      ASSERT_EQ(mmioSeek(h, s.offset, s.origin), position) << s.origin << " " << s.offset;
    }
    // One byte more than asked for, filled with 0xEE, shows a write past the count; it also gives
    // a read of 0 bytes a real buffer.
    std::vector<uint8_t> got(static_cast<size_t>(s.count) + 1, 0xEE);
    const int32_t n = mmioRead(h, got.data(), s.count);
    // A short read gives what is left: 100 asked for at 10 before the end gives 10. At size + 50
    // the difference is -50, which the max turns into 0.
    const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(s.count, size - position));
    ASSERT_EQ(n, expected) << "read of " << s.count << " at " << position;
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], bytes_[position + i]) << "byte " << position + i;
    EXPECT_EQ(got[n], 0xEE) << "nothing written past the count";
    position += n;
  }
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR_), position);
  EXPECT_EQ(mmioClose(h, 0), 0);
}

TEST_F(Mmio, BadSeeksAndHandlesFail) {
  const HMMIO h = mmioOpen("DATA.BIN", nullptr, MMIO_READ);
  ASSERT_NE(h, 0);
  EXPECT_EQ(mmioSeek(h, -1, SEEK_SET_), -1);
  // One byte more than the file's length back from its end would be position -1.
  EXPECT_EQ(mmioSeek(h, -1 - static_cast<int32_t>(bytes_.size()), SEEK_END_), -1);
  EXPECT_EQ(mmioSeek(h, INT32_MAX, SEEK_END_), -1) << "past what a position can hold";
  EXPECT_EQ(mmioSeek(h, 0, 3), -1) << "no such origin";
  EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR_), 0) << "a failed seek leaves the position";
  uint8_t b;
  EXPECT_EQ(mmioRead(h, &b, -1), -1);
  EXPECT_EQ(mmioClose(h, 0), 0);
  EXPECT_EQ(mmioRead(h, &b, 1), -1) << "closed";
  EXPECT_EQ(mmioSeek(h, 0, SEEK_SET_), -1);
  EXPECT_EQ(mmioClose(h, 0), 1);
  EXPECT_EQ(mmioOpen("MISSING.BIN", nullptr, MMIO_READ), 0);
}

TEST_F(Mmio, ReopenedAndSideBySideFilesReadTheirOwnBytes) {
  // Buffers pass from closed files to new ones: each must read only its own.
  testing_support::WriteFile((dir_ / "OTHER.BIN").string(), std::vector<uint8_t>(100, 0x42));
  for (int round = 0; round < 200; ++round) {
    const HMMIO a = mmioOpen("DATA.BIN", nullptr, MMIO_READ);
    const HMMIO b = mmioOpen("OTHER.BIN", nullptr, MMIO_READ);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    std::vector<uint8_t> got(200, 0);
    ASSERT_EQ(mmioRead(b, got.data(), 200), 100);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), std::vector<uint8_t>(100, 0x42));
    // At most 9199 + 200, well inside the 24699 bytes, and past the first 8192, so the read cannot
    // be served from the file's start.
    mmioSeek(a, 9000 + round, SEEK_SET_);
    ASSERT_EQ(mmioRead(a, got.data(), 200), 200);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes_.begin() + 9000 + round, bytes_.begin() + 9200 + round));
    // The order of closing alternates, so a buffer given back last by one file can go to the other
    // in the next round.
    mmioClose(round % 2 ? a : b, 0);
    mmioClose(round % 2 ? b : a, 0);
  }
}

}  // namespace
