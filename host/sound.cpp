#include "sound.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "w31/interrupt.h"

namespace host {

std::unique_ptr<Sound> Sound::Open(const Config& config, std::string* note, std::string* error) {
  std::unique_ptr<Sound> s(new Sound);
  s->volume_[0] = config.volume[0];
  s->volume_[1] = config.volume[1];
  if (!config.music.empty()) {
    // Read before the device opens: one that is too long to be a loop of one
    // segment streams.
    auto f = mixhost::AudioFile::Open(config.music, error);
    mixhost::AudioInfo info;
    if (!f || !f->Read(kRate, &s->music_, &info, error)) return nullptr;
    if (s->music_.empty()) {
      *error = f->name() + ": no samples";
      return nullptr;
    }
    if (info.longer) s->musicFile_ = std::move(f);
  } else {
    s->music_ = MusicLoop();
  }
  s->host_ = mixhost::Host::Create(error);
  if (!s->host_) return nullptr;
  s->host_->SetBlockLength(kBlock);  // first: a stream's hold counts in blocks
  if (s->musicFile_) {
    mixhost::AudioFile* f = s->musicFile_.get();
    s->host_->SetStream(0, [f](uint8_t* out, uint32_t n) { return f->Take(out, n); });
  } else {
    s->host_->SetChannel(0, s->music_);
  }
  s->host_->SetChannel(1, {});
  for (int ch = 0; ch < 2; ++ch) s->host_->SetVolume(ch, s->volume_[ch]);
  for (int e = 0; e < kEffects; ++e) {
    s->effects_[e] = EffectSound(static_cast<Effect>(e));
    s->kept_[e] = s->host_->Keep(s->effects_[e]);
  }
  s->silence_ = s->host_->Keep({});  // the record's own one-byte nullbuf

  auto toFile = [&](const std::string& path) {
    w31::mm::WaveDriverConfig file;
    file.driver = "wavfile";
    file.wavfile.path = path;
    file.wavfile.realtime = true;  // the frame loop and the effects keep the time of a card
    file.wavfile.limit = config.limit;
    w31::mm::SelectWaveDriver(file);
    if (!s->host_->Start(kRate, error)) return false;
    s->where_ = Where::kFile;
    s->path_ = path;
    s->limit_ = config.limit;
    return true;
  };
  if (!config.out.empty()) return toFile(config.out) ? std::move(s) : nullptr;

  w31::mm::SelectWaveDriver({});
  // Why no card plays, in one form: "no sound card opens (what SDL said)".
  const auto noCard = [](std::string said) {
    constexpr std::string_view kSaid = "no audio device: ";
    if (said.starts_with(kSaid)) said.erase(0, kSaid.size());
    if (said.starts_with("no sound card")) return said;
    return said.empty() ? std::string("no sound card opens") : "no sound card opens (" + said + ")";
  };
  std::string why;
  if (waveOutGetNumDevs() == 0)
    why = noCard(w31::mm::LastWaveError());
  else if (!s->host_->Start(kRate, &why))
    why = noCard(why);
  if (why.empty()) {
    s->where_ = Where::kCard;
    return s;
  }
  if (!config.fallback.empty()) {
    *note = why + ": the sound goes to " + config.fallback;
    return toFile(config.fallback) ? std::move(s) : nullptr;
  }
  *note = why + ": running silent (--out FILE.wav writes what would have played)";
  s->host_.reset();
  return s;
}

Sound::~Sound() { Stop(false); }

void Sound::Play(Effect e) { wanted_ = e; }

void Sound::Update() {
  if (!host_) return;
  host_->Refill();                                     // a streamed music file, behind the mixer
  if (pending_ != -2 && !host_->HandOverPending(1)) {  // the mixer has taken it
    current_ = pending_;
    pending_ = -2;
  }
  if (pending_ != -2) return;  // one hand-over at a time: the pending fields are the mixer's now
  if (wanted_ != -2) {
    host_->HandOver(1, kept_[wanted_], static_cast<uint32_t>(effects_[wanted_].size()));
    pending_ = wanted_;
    wanted_ = -2;
  } else if (current_ >= 0 && host_->ReadPosition(1) >= EffectLength(effects_[current_])) {
    // Into the effect's silent tail: back to silence before the loop comes round.
    host_->HandOver(1, silence_, 1);
    pending_ = -1;
  }
}

void Sound::ApplyVolume(int ch) {
  if (!host_) return;
  // The callback reads the tables at interrupt time, on this thread: with
  // interrupts held off it never mixes a block through a half-built table.
  w31::irq::Disable cli;
  host_->SetVolume(ch, muted_ ? 0 : volume_[ch]);
}

void Sound::SetVolume(int ch, int percent) {
  volume_[ch] = std::clamp(percent, 0, 200);
  ApplyVolume(ch);
}

// Muting goes through the volume tables, not the done flag: the mixer keeps
// filling and queuing blocks (of silence, every entry 128), so the device
// never runs dry, no block drops out of the cycle, and the music goes on from
// where it is when the tables are rebuilt.
void Sound::Mute(bool on) {
  muted_ = on;
  ApplyVolume(0);
  ApplyVolume(1);
}

std::string Sound::DeviceError() const {
  if (musicFile_ && !musicFile_->Error().empty()) return musicFile_->Error();
  return host_ ? host_->DeviceError() : std::string();
}

const Samples* Sound::Current(int ch) const {
  if (ch == 0) return &music_;
  return current_ >= 0 ? &effects_[current_] : nullptr;
}

std::array<float, 2> Sound::Levels() const {
  std::array<float, 2> level{0, 0};
  if (!host_ || muted_) return level;
  for (int ch = 0; ch < 2; ++ch) {
    if (ch == 0 && musicFile_) {
      // Streamed: the ring keeps the last blocks mixed behind its read
      // position, through the volume table already.
      level[0] = std::min(1.0f, host_->Level(0, kBlock) / 128.0f);
      continue;
    }
    const Samples* s = Current(ch);
    if (!s || s->empty()) continue;
    // The read position is where the last mixed block ended; the block now
    // playing is the one before it.
    const size_t n = s->size(), end = host_->ReadPosition(ch) % n;
    int peak = 0;
    for (uint32_t k = kBlock + 1; k <= 2 * kBlock; ++k)
      peak = std::max(peak, std::abs((*s)[(end + n * 4 - k) % n] - 128));
    level[ch] = std::min(1.0f, peak / 128.0f * volume_[ch] / 100.0f);
  }
  return level;
}

uint64_t Sound::BytesPlayed() const { return Stats().bytesPlayed; }

w31::mm::WaveStats Sound::Stats() const { return host_ ? host_->Stats() : w31::mm::WaveStats{}; }

w31::mm::WaveStats Sound::Stop(bool playOut) { return host_ ? host_->Stop(playOut) : w31::mm::WaveStats{}; }

}  // namespace host
