#include "mixhost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "w31/interrupt.h"

namespace mixhost {

void BuildVolumeTable(uint8_t* table, int percent) {
  for (int s = 0; s < 256; ++s) {
    const int v = 128 + (s - 128) * percent / 100;  // C++ division truncates toward zero
    table[s] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

std::unique_ptr<Host> Host::Create(std::string* error) {
  std::unique_ptr<Host> h(new Host);
  h->lib_ = LoadLibrary("TWINMIX");
  if (h->lib_ < 32) {
    h->lib_ = 0;
    *error = "cannot load the TWINMIX library (libtwinmix.so.1)";
    return nullptr;
  }
  h->callback_ = reinterpret_cast<uintptr_t>(GetProcAddress(h->lib_, MAKEINTRESOURCE(TWINMIX_ORD_MIXERCALLBACK)));
  const HGLOBAL hinfo = GlobalAlloc(GHND, sizeof(MixerInfoStruct));
  const HGLOBAL hvoltbl = GlobalAlloc(GHND, 512);
  if (!h->callback_ || !hinfo || !hvoltbl) {
    *error = "cannot set up the mixer record";
    return nullptr;
  }
  h->info_ = FarPtr<MixerInfoStruct>(GlobalLock(hinfo));
  h->m_ = ResolveFar(h->info_);
  MixerInfoStruct* m = h->m_;
  m->hinfo = hinfo;
  m->hvoltbl = hvoltbl;
  m->voltblptr = FarPtr<uint8_t>(GlobalLock(hvoltbl));
  m->chan0volptr = m->voltblptr;
  m->chan1volptr = HugeAdd(m->voltblptr, 256);  // same selector
  h->vol_ = ResolveFar(m->voltblptr, 512);
  m->chan0vol = m->chan1vol = 100;
  BuildVolumeTable(h->vol_, 100);
  BuildVolumeTable(h->vol_ + 256, 100);
  m->nullbuf = 128;
  h->SetChannel(0, {});
  h->SetChannel(1, {});
  m->audioblklen = AUDIOBLKSIZE;
  m->hdrlistptr = FarPtr<WAVEHDR>(h->info_.selector(), offsetof(MixerInfoStruct, wavehdr));
  return h;
}

Host::~Host() {
  Stop();
  for (HGLOBAL b : buffers_) GlobalFree(b);
  if (m_) {
    const HGLOBAL hinfo = m_->hinfo, hvoltbl = m_->hvoltbl;
    GlobalUnlock(hvoltbl);
    GlobalFree(hvoltbl);
    GlobalUnlock(hinfo);
    GlobalFree(hinfo);
  }
  if (lib_) FreeLibrary(lib_);
}

FarPtr<WAVEHDR> Host::Header(int b) const {
  return FarPtr<WAVEHDR>(info_.selector(),
                         static_cast<uint16_t>(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR)));
}

FarPtr<uint8_t> Host::Buffer(const Samples& samples, HGLOBAL* owner) {
  if (samples.empty()) {
    *owner = 0;
    return FarPtr<uint8_t>(info_.selector(), offsetof(MixerInfoStruct, nullbuf));
  }
  const HGLOBAL h = GlobalAlloc(GMEM_FIXED, static_cast<uint32_t>(samples.size()));
  FarPtr<uint8_t> p = FarPtr<uint8_t>(GlobalLock(h));
  std::memcpy(ResolveFar(p, static_cast<uint32_t>(samples.size())), samples.data(), samples.size());
  buffers_.push_back(h);
  *owner = h;
  return p;
}

void Host::SetChannel(int ch, const Samples& samples) {
  Retire(current_[ch]);
  HGLOBAL owner;
  const FarPtr<uint8_t> p = Buffer(samples, &owner);
  const uint32_t len = samples.empty() ? 1 : static_cast<uint32_t>(samples.size());
  if (ch == 0) {
    m_->chan0buf = p;
    m_->chan0ptr = p;
    m_->chan0buflen = len;
  } else {
    m_->chan1buf = p;
    m_->chan1ptr = p;
    m_->chan1buflen = len;
  }
}

void Host::SetVolume(int ch, int percent) {
  if (ch)
    m_->chan1vol = static_cast<uint16_t>(percent);
  else
    m_->chan0vol = static_cast<uint16_t>(percent);
  BuildVolumeTable(vol_ + (ch ? 256 : 0), percent);
}

void Host::SetBlockLength(uint32_t n) { m_->audioblklen = n; }

bool Host::Start(uint32_t rate, std::string* error) {
  rate_ = rate;
  const PCMWAVEFORMAT fmt = Pcm8Mono(rate);
  HWAVEOUT hwo = 0;
  const MMRESULT r = waveOutOpen(&hwo, WAVE_MAPPER, &fmt.wf, callback_, info_.raw, CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    *error = w31::mm::LastWaveError();
    if (error->empty()) *error = "cannot open the wave device (error " + std::to_string(r) + ")";
    return false;
  }
  m_->hwaveout = hwo;
  open_ = true;
  MixerFillSilence(m_);
  ComputeStreamHold(0);  // at the block length now set
  appliedHold_ = UINT64_MAX - 1;
  Hold(hold_);  // before anything is queued
  for (int b = 0; b < 2; ++b) {
    WAVEHDR& w = m_->wavehdr[b];
    w = WAVEHDR{};
    w.lpData =
        FarPtr<uint8_t>(info_.selector(), static_cast<uint16_t>(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
    w.dwBufferLength = m_->audioblklen;
    const FarPtr<WAVEHDR> hdr = Header(b);
    waveOutPrepareHeader(hwo, hdr, sizeof(WAVEHDR));
  }
  m_->running = 1;
  {
    // Both blocks go in before the first can come back: a fast device would
    // otherwise hand block 0 back, mixed and queued again, ahead of block 1.
    w31::irq::Disable cli;
    for (int b = 0; b < 2; ++b) {
      const FarPtr<WAVEHDR> hdr = Header(b);
      waveOutWrite(hwo, hdr, sizeof(WAVEHDR));
    }
  }
  return true;
}

bool Host::HandOverPending(int ch) const { return MixerHandOverPending(m_, ch); }

FarPtr<uint8_t> Host::Keep(const Samples& samples) {
  HGLOBAL owner;
  return Buffer(samples, &owner);
}

bool Host::HandOver(int ch, const Samples& samples) {
  if (HandOverPending(ch)) return false;
  return HandOver(ch, Keep(samples), samples.empty() ? 1 : static_cast<uint32_t>(samples.size()));
}

bool Host::HandOver(int ch, FarPtr<uint8_t> p, uint32_t len) {
  if (!MixerHandOver(m_, ch, p, len, p)) return false;
  Retire(next_[ch]);
  nextPending_[ch] = true;  // the stream the channel plays ends when it is taken
  return true;
}

uint32_t Host::Pull(void* stream, uint8_t* out, uint32_t n) {
  auto* s = static_cast<Stream*>(stream);
  const uint32_t got = s->source(out, n);
  s->host->Hint(*s);  // the source may have kept us a long time
  return got;
}

void Host::Hint(Stream& s) const {
  // The blocks mixed since the ring was last looked at, by the device's
  // count, less the two that count may be short by at one look: the least
  // the mixer has read, for a ring it may have gone round meanwhile.
  if (!open_) return;
  const uint64_t mixed = BlocksMixed();
  s.ring.atleast = mixed > s.mixedAtLook + 2 ? (mixed - s.mixedAtLook - 2) * m_->audioblklen : 0;
  s.mixedAtLook = std::max(s.mixedAtLook, mixed);
}

std::unique_ptr<Host::Stream> Host::NewStream(int ch, Source source) {
  // A ring of one whole segment, filled before the channel plays it.
  const HGLOBAL h = GlobalAlloc(GMEM_FIXED, kMaxChannelSamples);
  if (!h) return nullptr;
  buffers_.push_back(h);
  const FarPtr<uint8_t> ring(GlobalLock(h));
  const auto len = static_cast<uint32_t>(kMaxChannelSamples - ring.offset());
  auto s = std::make_unique<Stream>();
  s->source = std::move(source);
  s->host = this;
  MixerStreamInit(&s->ring, ch, ring, ResolveFar(ring, len), len);
  MixerStreamFill(&s->ring, &Pull, s.get());
  return s;
}

void Host::Retire(std::unique_ptr<Stream>& s) {
  if (!s) return;
  retiredLate_ += s->ring.late;
  retiredLost_ += s->ring.lost;
  s.reset();
}

void Host::SetStream(int ch, Source source) {
  Retire(current_[ch]);
  current_[ch] = NewStream(ch, std::move(source));
  if (!current_[ch]) return SetChannel(ch, {});
  const MixerStream& r = current_[ch]->ring;
  if (ch == 0) {
    m_->chan0buf = m_->chan0ptr = r.ring;
    m_->chan0buflen = r.len;
  } else {
    m_->chan1buf = m_->chan1ptr = r.ring;
    m_->chan1buflen = r.len;
  }
  ComputeStreamHold(0);
}

bool Host::HandOverStream(int ch, Source source) {
  if (HandOverPending(ch)) return false;
  std::unique_ptr<Stream> s = NewStream(ch, std::move(source));
  if (!s || !MixerHandOver(m_, ch, s->ring.ring, s->ring.len, s->ring.ring)) return false;
  Retire(next_[ch]);
  next_[ch] = std::move(s);
  nextPending_[ch] = true;
  Refill();  // the hold, for the ring that comes next
  return true;
}

void Host::Refill() {
  // Played before the rings are looked at: the hold below never counts a
  // block the refill did not see.
  const uint64_t played = open_ ? Stats().bytesPlayed : 0;
  for (int ch = 0; ch < 2; ++ch) {
    if (nextPending_[ch] && !MixerHandOverPending(m_, ch)) {  // taken
      Retire(current_[ch]);
      current_[ch] = std::move(next_[ch]);
      nextPending_[ch] = false;
      // Read only since it was taken, some time before now.
      if (current_[ch]) current_[ch]->mixedAtLook = open_ ? BlocksMixed() : 0;
    }
    if (current_[ch]) {
      Hint(*current_[ch]);
      MixerStreamRefill(m_, &current_[ch]->ring, &Pull, current_[ch].get());
    }
    if (next_[ch]) MixerStreamFill(&next_[ch]->ring, &Pull, next_[ch].get());  // not yet taken: from its start
  }
  ComputeStreamHold(played);
  ApplyHold();
}

void Host::ComputeStreamHold(uint64_t played) {
  streamHold_ = UINT64_MAX;
  if (!waitForRefills_) return;
  // Each block handed back mixes the next audioblklen samples of each
  // channel. Of the blocks the device has played, one may still be on its
  // way back (not yet seen by the refill): counting it as back keeps the
  // hold a block early, never late. The ring then covers `ahead` / blklen
  // more blocks back; the device stops short of the one after them.
  const uint32_t blk = std::max<uint32_t>(1, m_->audioblklen);
  const uint64_t back = played / blk;
  for (int ch = 0; ch < 2; ++ch) {
    // A pending hand-over is taken by the next block back: from then on
    // only the ring it installs is read (plain samples need no hold).
    const Stream* s = nextPending_[ch] ? next_[ch].get() : current_[ch].get();
    if (!s) continue;
    const uint64_t end = (back + s->ring.ahead / blk) * blk;
    streamHold_ = std::min(streamHold_, end ? end - 1 : 0);
  }
}

void Host::ApplyHold() {
  const uint64_t at = std::min(hold_, streamHold_);
  if (!open_ || at == appliedHold_) return;
  appliedHold_ = at;
  w31::mm::HoldWaveDevice(m_->hwaveout, at);
}

void Host::WaitForRefills(bool on) {
  waitForRefills_ = on;
  Refill();
}

uint64_t Host::LateRefills() const {
  uint64_t n = retiredLate_;
  for (int ch = 0; ch < 2; ++ch)
    for (const auto* s : {current_[ch].get(), next_[ch].get()})
      if (s) n += s->ring.late;
  return n;
}

uint64_t Host::LostSamples() const {
  uint64_t n = retiredLost_;
  for (int ch = 0; ch < 2; ++ch)
    for (const auto* s : {current_[ch].get(), next_[ch].get()})
      if (s) n += s->ring.lost;
  return n;
}

bool Host::Streams() const {
  return current_[0] || current_[1] || next_[0] || next_[1] || retiredLate_ || retiredLost_;
}

uint64_t Host::BlocksMixed() const {
  // Played first, then the block last mixed: a completion that comes in
  // between makes the count one or two short for a moment, never long.
  const uint64_t back = Stats().bytesPlayed / std::max<uint32_t>(1, m_->audioblklen);
  const uint32_t cur = MixerLoad<uint32_t>(m_, offsetof(MixerInfoStruct, curblockptr));
  if (!cur || back == 0) return 0;  // no block has come back yet
  // The n-th block back is header (n - 1) % 2's: its block is refilled.
  const bool second = OFFSETOF(cur) == offsetof(MixerInfoStruct, audblk) + AUDIOBLKSIZE;
  return back % 2 == (second ? 0u : 1u) ? back : back - 1;
}

w31::mm::WaveStats Host::Stop(bool playOut) {
  if (!open_) return {};
  MixerStop(m_);
  if (!playOut || !DeviceError().empty()) waveOutReset(m_->hwaveout);  // a failed device plays nothing out
  // The blocks already queued play out, as on a card, and come back with
  // WHDR_DONE.
  streamHold_ = UINT64_MAX;
  Hold(UINT64_MAX);
  // Two blocks' time and a margin: a device that takes longer has stopped.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(250 + 2000ull * m_->audioblklen / std::max<uint32_t>(rate_, 1));
  auto back = [&](int b) { return MixerBlockBack(m_, b); };
  while (!(back(0) && back(1)) && std::chrono::steady_clock::now() < deadline && DeviceError().empty()) Wait(2);
  if (!(back(0) && back(1))) waveOutReset(m_->hwaveout);  // a device that stopped taking bytes
  for (int b = 0; b < 2; ++b) {
    const FarPtr<WAVEHDR> hdr = Header(b);
    waveOutUnprepareHeader(m_->hwaveout, hdr, sizeof(WAVEHDR));
  }
  const w31::mm::WaveStats stats = Stats();
  waveOutClose(m_->hwaveout);
  closeError_ = w31::mm::LastWaveError();
  m_->running = 0;
  open_ = false;
  return stats;
}

std::string Host::DeviceError() const { return open_ ? w31::mm::WaveDeviceError(m_->hwaveout) : closeError_; }

int Host::Level(int ch, uint32_t n) const {
  const uint32_t ptr = MixerReadPosition(m_, ch).raw;
  const uint32_t buf =
      MixerLoad<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
  const uint32_t len =
      MixerLoad<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buflen) : offsetof(MixerInfoStruct, chan0buflen));
  if (!len || !FarValid(FarPtr<uint8_t>(buf), len)) return 0;
  const uint8_t* samples = ResolveFar(FarPtr<uint8_t>(buf), len);
  const uint8_t* table = vol_ + (ch ? 256 : 0);
  const uint32_t at = static_cast<uint32_t>(OFFSETOF(ptr) - OFFSETOF(buf)) % len;
  int peak = 0;
  for (uint32_t k = 1; k <= std::min(n, len); ++k) {
    const int v = table[samples[(at + len - k) % len]] - 128;
    peak = std::max(peak, v < 0 ? -v : v);
  }
  return peak;
}

w31::mm::WaveStats Host::Stats() const { return open_ ? w31::mm::GetWaveStats(m_->hwaveout) : w31::mm::WaveStats{}; }

void Host::Hold(uint64_t atByte) {
  hold_ = atByte;
  ApplyHold();
}

void Host::Wait(uint32_t ms) const {
  if (open_)
    w31::mm::WaitWaveDevice(m_->hwaveout, ms);
  else
    w31::Sleep(ms);
}

double Host::SecondsPlayed() const { return rate_ ? static_cast<double>(Stats().bytesPlayed) / rate_ : 0.0; }

uint32_t Host::ReadPosition(int ch) const {
  const uint32_t ptr = MixerReadPosition(m_, ch).raw;
  const uint32_t buf =
      MixerLoad<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
  return static_cast<uint32_t>(OFFSETOF(ptr) - OFFSETOF(buf));
}

}  // namespace mixhost
