// Audio files read for the player's channels: any format libsndfile reads,
// converted to 8-bit unsigned mono at the device rate (libsamplerate where
// the rates differ), a long file in pieces so that memory does not grow with
// it. twinmix-play and w31-host read their channels through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mixhost.h"  // Samples and the limits of a channel

namespace mixhost {

struct AudioInfo {
  uint32_t rate = 0;    // the file's own rate
  bool longer = false;  // the file holds more than kMaxChannelSamples at the device rate: it streams
};

// An audio file opened once for reading: its rate is known before its
// samples are read, so a pipe (a FIFO, a shell's <(...), "-" for standard
// input) reads like a file.
class AudioFile {
 public:
  // Opens path ("-": standard input) and reads its header; a rate outside
  // kMinRate to kMaxRate is refused here. Errors name the file.
  static std::unique_ptr<AudioFile> Open(const std::string& path, std::string* error);
  // The same over a whole file in memory, which must outlive the object;
  // name is used in errors.
  static std::unique_ptr<AudioFile> FromMemory(const uint8_t* data, size_t size, const std::string& name,
                                               std::string* error);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  uint32_t rate() const;            // the file's own rate
  const std::string& name() const;  // as errors name it
  // Reads the samples as 8-bit unsigned mono at rate: channels averaged,
  // resampled with libsamplerate where the rates differ, rounded as sox
  // rounds. An 8-bit unsigned mono WAV file at rate passes byte for byte.
  // Gives the whole file, or its first kMaxChannelSamples samples when it
  // is longer (info->longer); only what makes those is read, in pieces:
  // memory and time do not grow with the file. Once: a pipe cannot be read
  // again.
  bool Read(uint32_t rate, Samples* out, AudioInfo* info, std::string* error);
  // After Read, for a file that is longer: its samples from the first on, in
  // order, the file looped whole (each pass converted anew from the file's
  // start; a pipe's first pass is kept for the next). Up to n at out; fewer
  // only on a failure, said by Error. Reads the file as far as it is taken.
  uint32_t Take(uint8_t* out, uint32_t n);
  const std::string& Error() const;
  // Samples in one pass of the file (the rest of the pass is decoded now,
  // and kept for Take); 0 on a failure.
  uint64_t PassLength();

 private:
  struct State;
  AudioFile();
  static std::unique_ptr<AudioFile> Opened(std::unique_ptr<AudioFile> f, std::string* error);
  std::unique_ptr<State> s_;
};

// Opens and reads a file in one step (see AudioFile).
bool LoadAudio(const std::string& path, uint32_t rate, Samples* out, AudioInfo* info, std::string* error);
// The same from a whole file in memory; name is used in errors.
bool DecodeAudio(const uint8_t* data, size_t size, const std::string& name, uint32_t rate, Samples* out,
                 AudioInfo* info, std::string* error);

}  // namespace mixhost
