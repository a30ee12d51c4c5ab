// 8-bit unsigned mono WAV files for the tests of the player and the host,
// written and read through libsndfile (the tests link it with mixhost).
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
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

}  // namespace testing_support
