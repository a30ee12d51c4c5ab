// libFuzzer harness for the player's input: any bytes as an audio file, read
// through libsndfile and our conversion after it, must give at most one
// segment of samples, or a one-line error that names the file; never a read
// or write outside a buffer, and never more memory than one segment needs.
//   ./build-fuzz/bin/wav_reader_fuzzer fuzz/corpus/wav_reader_fuzzer
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audiofile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = "input.wav";
  mixhost::AudioInfo info;
  mixhost::Samples out;
  std::string error;
  // At a device rate of its own (resampled), then at the file's own rate
  // (the verbatim and the plain conversion paths).
  if (!mixhost::DecodeAudio(data, size, name, 22050, &out, &info, &error)) {
    if (error.empty() || error.find(name) == std::string::npos || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (out.size() > mixhost::kMaxChannelSamples) std::abort();
  if (info.rate < mixhost::kMinRate || info.rate > mixhost::kMaxRate) std::abort();
  if (info.rate != 22050) {
    mixhost::Samples own;
    mixhost::AudioInfo again;
    if (!mixhost::DecodeAudio(data, size, name, info.rate, &own, &again, &error)) return 0;
    if (own.size() > mixhost::kMaxChannelSamples || again.rate != info.rate) std::abort();
  }
  return 0;
}
