// A host of TWINMIX: loads the library through the platform, owns the mixer
// record, the channel buffers and the volume tables in platform memory, opens
// the wave device with MIXERCALLBACK and keeps the cycle going until stopped.
// twinmix-play is a command line around it; the tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "w31/mmsystem.h"
#include "mixstream.h"
#include "twinmix/waveprm.h"

namespace mixhost {

// A channel's samples: 8-bit unsigned mono, at most 65,536 bytes (one
// segment). Empty means silence: the record's own one-byte nullbuf.
using Samples = std::vector<uint8_t>;

// Volume table for a volume in percent: entry s is
// clamp(128 + trunc((s - 128) * percent / 100), 0, 255).
void BuildVolumeTable(uint8_t* table, int percent);

class Host {
 public:
  // Loads TWINMIX and sets up the record; the device is opened by Start.
  static std::unique_ptr<Host> Create(std::string* error);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Before Start.
  void SetChannel(int ch, const Samples& samples);
  void SetVolume(int ch, int percent);
  void SetBlockLength(uint32_t n);  // 1 to AUDIOBLKSIZE

  // Opens the wave device (the driver chosen with w31::mm::SelectWaveDriver)
  // at rate, fills both blocks with silence and queues them once.
  bool Start(uint32_t rate, std::string* error);
  // Hands channel ch over to samples from their first byte, through the
  // pending fields and the update flag. Returns false while an earlier
  // hand-over of that channel has not been taken yet.
  bool HandOver(int ch, const Samples& samples);
  // The same with a buffer made earlier by Keep.
  bool HandOver(int ch, FarPtr<uint8_t> buffer, uint32_t length);
  // Copies samples into platform memory that lives as long as the host.
  FarPtr<uint8_t> Keep(const Samples& samples);
  bool HandOverPending(int ch) const;

  // A streamed channel's samples (see mixstream.h): up to n at out, fewer
  // when it has no more for now. Called on this thread, from Refill.
  using Source = std::function<uint32_t(uint8_t* out, uint32_t n)>;
  // Before Start: channel ch plays source, longer than a segment, through a
  // ring of one segment, filled now and refilled by Refill.
  void SetStream(int ch, Source source);
  // While playing: hands channel ch over to source from its first sample,
  // through a new ring filled now. False while an earlier hand-over of the
  // channel is pending.
  bool HandOverStream(int ch, Source source);
  // After each wait: refills the rings of the streamed channels behind their
  // read positions. Flat out, the file device is then held where the
  // samples written run out, so that it never plays past them however late
  // this thread runs; a card or a file in real time goes on, and a refill
  // that comes after the mixer has passed the samples is counted.
  void Refill();
  // Refills that came too late, and the samples the mixer took past what was
  // written (silence), over every stream of the run.
  uint64_t LateRefills() const;
  uint64_t LostSamples() const;
  bool Streams() const;
  // For tests: flat out, the file device does not wait for the refills, as
  // a card does not (on by default).
  void WaitForRefills(bool on);
  // Blocks handed back whose callback has run (each mixed the block two
  // on): a hand-over made now is taken by the block handed back next, and
  // plays from block BlocksMixed() + 2 on. Counted from the device's played
  // bytes and the block the record's curblockptr names; a completion on its
  // way is not counted yet.
  uint64_t BlocksMixed() const;
  // Sets done, waits until both blocks are back, closes the device.
  // playOut: the blocks already mixed and queued play first, as on a card;
  // otherwise they are taken back at once (waveOutReset) and the output ends
  // where it stands. Returns what the device did in all.
  w31::mm::WaveStats Stop(bool playOut = true);

  double SecondsPlayed() const;
  // See w31::mm::HoldWaveDevice. Before Start, the hold is kept and put in
  // place before the first block is queued: the device never runs ahead of
  // it, however late the host gets to run.
  void Hold(uint64_t atByte);
  // The host's wait between two looks at the device: see
  // w31::mm::WaitWaveDevice (a file written flat out plays a block here; at
  // its hold, it hands back what it has played, so that a host acting there
  // sees the record as the hold left it).
  void Wait(uint32_t ms) const;
  uint32_t ReadPosition(int ch) const;  // offset within the channel's buffer
  w31::mm::WaveStats Stats() const;
  // Why the device stopped delivering bytes (a failed write), or empty; after
  // Stop, what it could not do up to its close.
  std::string DeviceError() const;
  // Peak level of the samples channel ch mixed last (its last n bytes before
  // the read position, through its volume table), 0 to 128.
  int Level(int ch, uint32_t n) const;
  MixerInfoStruct* record() const { return m_; }

 private:
  Host() = default;
  FarPtr<uint8_t> Buffer(const Samples& samples, HGLOBAL* owner);
  FarPtr<WAVEHDR> Header(int b) const;  // far pointer to wavehdr[b]
  struct Stream {
    MixerStream ring;
    Source source;
    const Host* host = nullptr;
    uint64_t mixedAtLook = 0;  // BlocksMixed when the ring was last looked at
  };
  void Hint(Stream& s) const;
  std::unique_ptr<Stream> NewStream(int ch, Source source);
  static uint32_t Pull(void* stream, uint8_t* out, uint32_t n);
  void Retire(std::unique_ptr<Stream>& s);
  // The byte where the rings' samples run out for the device, from the
  // bytes played before the last refill.
  void ComputeStreamHold(uint64_t played);
  void ApplyHold();

  HINSTANCE lib_ = 0;
  uintptr_t callback_ = 0;
  MixerInfoPtr info_;
  MixerInfoStruct* m_ = nullptr;
  uint8_t* vol_ = nullptr;
  uint32_t rate_ = 0;
  uint64_t hold_ = UINT64_MAX;  // the hold Start puts in place
  uint64_t streamHold_ = UINT64_MAX, appliedHold_ = UINT64_MAX - 1;
  bool waitForRefills_ = true;
  // Per channel: the stream the channel plays, and what a pending
  // hand-over installs (a stream, or null for plain samples).
  std::unique_ptr<Stream> current_[2], next_[2];
  bool nextPending_[2] = {false, false};
  uint64_t retiredLate_ = 0, retiredLost_ = 0;
  bool open_ = false;
  std::string closeError_;
  // Channel buffers: the current ones, plus those handed over (kept until
  // the device is closed, since the mixer may still read them).
  std::vector<HGLOBAL> buffers_;
};

// The most samples a channel holds: one segment.
inline constexpr size_t kMaxChannelSamples = 0x10000;
// Rates a file may have (and the device plays).
inline constexpr uint32_t kMinRate = 1000, kMaxRate = 192000;

}  // namespace mixhost
