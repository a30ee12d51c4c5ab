// 8-bit unsigned mono WAV files for the tests of the player and the host,
// written and read through libsndfile (the tests link it with mixhost), and
// the header our file device writes, checked against the file.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline void WriteU8Wav(const std::string& path, const std::vector<uint8_t>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_raw(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// The samples of an 8-bit mono WAV file (empty when it cannot be read); its
// rate in *rate when asked.
inline std::vector<uint8_t> ReadU8Wav(const std::string& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  if (rate) *rate = info.samplerate;
  std::vector<uint8_t> s(static_cast<size_t>(info.frames));
  s.resize(static_cast<size_t>(sf_read_raw(f, s.data(), info.frames)));
  sf_close(f);
  return s;
}

// A file's bytes as they are (empty when it cannot be read).
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The sizes in a 44-byte header of ours match the file: the data chunk holds
// what its size says, and the RIFF size covers it.
inline void ExpectHeaderMatchesFile(const std::vector<uint8_t>& file, uint32_t* data) {
  ASSERT_GE(file.size(), 44u);
  ASSERT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
  ASSERT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
  *data = Le32(file, 40);
  EXPECT_LE(44u + *data, file.size()) << "the header claims bytes the file does not hold";
  EXPECT_EQ(Le32(file, 4), 36 + *data + (*data & 1)) << "RIFF size";
}

}  // namespace testing_support
