// The host's sound: TWINMIX on the wave device, channel 0 the music loop,
// channel 1 the effects, each handed over through the mixer record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "media.h"
#include "audiofile.h"
#include "mixhost.h"

namespace host {

class Sound {
 public:
  enum class Where { kCard, kFile, kNone };
  struct Config {
    std::string out;              // always into this WAV file, paced like a card
    std::string fallback;         // the WAV file to use when there is no sound card ("" runs silent)
    uint64_t limit = UINT64_MAX;  // a file holds at most this many bytes of sound
    int volume[2] = {80, 100};
    std::string music;  // an audio file for channel 0 in place of the loop made here
  };
  // Loads TWINMIX and starts the device; a failure that leaves nothing to
  // play into returns null with *error set. *note tells what happened when
  // the card was not there.
  static std::unique_ptr<Sound> Open(const Config& config, std::string* note, std::string* error);
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  Where where() const { return where_; }
  const std::string& path() const { return path_; }
  uint64_t limit() const { return limit_; }

  // Asks for an effect on channel 1; it starts at the next block the mixer
  // fills once an earlier hand-over has been taken.
  void Play(Effect e);
  // Once a frame: hands over what was asked for, and channel 1 back to
  // silence once its effect has played.
  void Update();

  // Volumes in percent (0 to 200); the volume table is rebuilt at once.
  void SetVolume(int ch, int percent);
  int Volume(int ch) const { return volume_[ch]; }
  void Mute(bool on);
  bool muted() const { return muted_; }

  // Peak level of each channel in the block now playing, 0 to 1.
  std::array<float, 2> Levels() const;
  uint64_t BytesPlayed() const;
  // What the device has done so far: bytes and blocks played, underruns.
  w31::mm::WaveStats Stats() const;
  // Why the device stopped taking the sound (the card went away or stopped
  // taking samples, a write of the file failed), or empty; after Stop,
  // anything it could not do up to its close.
  // A music file that could not be read on is said here too.
  std::string DeviceError() const;
  // Refills of a streamed music file that came too late (gaps, as underruns).
  uint64_t LateRefills() const { return host_ ? host_->LateRefills() : 0; }
  bool MusicStreams() const { return musicFile_ != nullptr; }
  // Stops the mixer and closes the device. playOut: the blocks queued play
  // first; otherwise they are taken back at once. Returns what it did in all.
  w31::mm::WaveStats Stop(bool playOut);

 private:
  Sound() = default;
  void ApplyVolume(int ch);
  const Samples* Current(int ch) const;

  // A music file longer than a segment, streamed; it outlives host_, whose
  // refills read it.
  std::unique_ptr<mixhost::AudioFile> musicFile_;
  std::unique_ptr<mixhost::Host> host_;
  Where where_ = Where::kNone;
  std::string path_;
  uint64_t limit_ = UINT64_MAX;
  Samples music_;
  std::array<Samples, kEffects> effects_;
  std::array<FarPtr<uint8_t>, kEffects> kept_{};  // the effects in platform memory, made once
  FarPtr<uint8_t> silence_;
  int volume_[2] = {80, 100};
  bool muted_ = false;
  // Channel 1: what the mixer plays (-1: silence), what is handed over and
  // not yet taken, and what was asked for next.
  int current_ = -1, pending_ = -2, wanted_ = -2;
};

}  // namespace host
