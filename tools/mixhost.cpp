#include "mixhost.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "w31/interrupt.h"

namespace mixhost {
namespace {

// Rounded as sox rounds (half up), so that a file converted here holds what
// sox -D makes of it.
uint8_t ToU8(float x) {
  const long v = static_cast<long>(std::floor(x * 128.0f + 0.5f)) + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

// Each entry scales a sample's distance from 128. At 50%, 255 becomes 128 + 63 = 191; at 200%, 200
// would become 272 and is clamped to 255; at 0% every entry is 128, which is silence.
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
  // The device goes first: its callback uses the record, the buffers and the library's code, all
  // of which are released below.
  Stop();
  for (HGLOBAL b : buffers_) GlobalFree(b);
  if (m_) {
    // Both handles are copied out because they are stored in the very record being freed.
    const HGLOBAL hinfo = m_->hinfo, hvoltbl = m_->hvoltbl;
    GlobalUnlock(hvoltbl);
    GlobalFree(hvoltbl);
    GlobalUnlock(hinfo);
    GlobalFree(hinfo);
  }
  if (lib_) FreeLibrary(lib_);
}

FarPtr<WAVEHDR> Host::Header(int b) const {
  return FarPtr<WAVEHDR>(info_.selector(), static_cast<uint16_t>(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR)));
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

// The table is rewritten in place, byte by byte. While the device runs, hold interrupts off around
// the call, as Sound::ApplyVolume does.
void Host::SetVolume(int ch, int percent) {
  if (ch) m_->chan1vol = static_cast<uint16_t>(percent);
  else m_->chan0vol = static_cast<uint16_t>(percent);
  BuildVolumeTable(vol_ + (ch ? 256 : 0), percent);
}

// Set this before Start, which copies it into both headers. n must not exceed AUDIOBLKSIZE, the
// room each block has in the record.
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
    w.lpData = FarPtr<uint8_t>(info_.selector(), static_cast<uint16_t>(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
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

bool Host::HandOverPending(int ch) const {
  return MixerHandOverPending(m_, ch);
}

// For buffers handed over many times: copied once here, then passed by pointer to the other
// HandOver with no new allocation. The handle can be dropped, as buffers_ has it.
FarPtr<uint8_t> Host::Keep(const Samples& samples) {
  HGLOBAL owner;
  return Buffer(samples, &owner);
}

bool Host::HandOver(int ch, const Samples& samples) {
  // Tested here too, before Keep, so that a refused call does not leave a copy behind.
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

std::string Host::DeviceError() const {
  return open_ ? w31::mm::WaveDeviceError(m_->hwaveout) : closeError_;
}

int Host::Level(int ch, uint32_t n) const {
  const uint32_t ptr = MixerReadPosition(m_, ch).raw;
  const uint32_t buf = MixerLoad<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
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
  // With no device open it still sleeps, so a loop that polls with Wait does not spin.
  if (open_) w31::mm::WaitWaveDevice(m_->hwaveout, ms);
  else w31::Sleep(ms);
}

// One byte is one sample in 8-bit mono, so bytes over rate are seconds: 11025 bytes at 22050 Hz
// make 0.5. The result is 0 before Start and after Stop.
double Host::SecondsPlayed() const { return rate_ ? static_cast<double>(Stats().bytesPlayed) / rate_ : 0.0; }

uint32_t Host::ReadPosition(int ch) const {
  const uint32_t ptr = MixerReadPosition(m_, ch).raw;
  const uint32_t buf = MixerLoad<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
  return static_cast<uint32_t>(OFFSETOF(ptr) - OFFSETOF(buf));
}

namespace {

// libsndfile's last error as one clause of our line: "System error : No
// such file or directory." reads "No such file or directory".
std::string SndfileError() {
  // A null handle asks for the error of the last failed open, so call this before any other
  // libsndfile open.
  std::string m = sf_strerror(nullptr);
  if (m.rfind("System error : ", 0) == 0) m.erase(0, 15);
  while (!m.empty() && (m.back() == '.' || m.back() == ' ' || m.back() == '\n')) m.pop_back();
  return m;
}

// Closes the file on every way out of a loader, including the early error returns.
struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SrcDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// A file in memory, for libsndfile's virtual I/O.
struct Memory {
  // Borrowed, not copied: the caller's bytes must stay in place while the file is open.
  const uint8_t* data;
  sf_count_t size, at;
};
sf_count_t MemLength(void* m) { return static_cast<Memory*>(m)->size; }
sf_count_t MemSeek(sf_count_t offset, int whence, void* p) {
  auto* m = static_cast<Memory*>(p);
  const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  const sf_count_t to = base + offset;
  // A seek to the very end is allowed; one outside the data fails and leaves the position as it
  // was.
  if (to < 0 || to > m->size) return -1;
  return m->at = to;
}
sf_count_t MemRead(void* out, sf_count_t n, void* p) {
  auto* m = static_cast<Memory*>(p);
  // Near the end it gives what is left: 10 bytes asked for with 4 remaining returns 4, then 0.
  const sf_count_t k = std::max<sf_count_t>(0, std::min(n, m->size - m->at));
  if (k) std::memcpy(out, m->data + m->at, static_cast<size_t>(k));
  m->at += k;
  return k;
}
// Fills the write slot of the I/O table; the file is opened for reading, and nothing is stored.
sf_count_t MemWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemTell(void* m) { return static_cast<Memory*>(m)->at; }

// Frames read per piece: at most 65,536 values, whatever the channel count.
sf_count_t PieceFrames(int channels) { return std::max<sf_count_t>(1, 0x10000 / channels); }

// What cannot be played is refused before anything is read.
bool CheckFormat(const SF_INFO& sf, const std::string& name, std::string* error) {
  if (sf.samplerate < static_cast<int>(kMinRate) || sf.samplerate > static_cast<int>(kMaxRate)) {
    *error = name + ": a rate of " + std::to_string(sf.samplerate) + " Hz; files from " + std::to_string(kMinRate) +
             " to " + std::to_string(kMaxRate) + " Hz are played";
    return false;
  }
  if (sf.channels < 1) {
    *error = name + ": no channels";
    return false;
  }
  return true;
}

// The average of each frame's channels.
void ToMono(const float* frames, size_t n, int channels, float* mono) {
  for (size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += frames[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
}

// Mono pieces of the file to samples at the device rate, through
// libsamplerate where the rates differ.
class Converter {
 public:
  Converter(uint32_t fileRate, uint32_t rate, sf_count_t piece) : ratio_(static_cast<double>(rate) / fileRate) {
    if (fileRate == rate) return;
    src_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error_));
    // Its output in pieces of its own (a 1 kHz file played at 192 kHz would
    // make a piece 192 times longer).
    converted_.resize(std::min<size_t>(static_cast<size_t>(static_cast<double>(piece) * ratio_) + 64, 0x4000));
  }
  // Empty, or why the converter failed.
  std::string Error() const { return error_ ? src_strerror(error_) : ""; }
  // Back to the state of a new converter, for the file's next pass.
  void Reset() {
    if (src_ && !error_) error_ = src_reset(src_.get());
  }

  // Takes n samples and appends what they make to out; end: they are the
  // file's last, and what the converter holds is drained.
  bool Take(const float* mono, size_t n, bool end, Samples* out) {
    if (error_) return false;
    if (!src_) {
      Put(mono, n, out);
      return true;
    }
    SRC_DATA d{};
    d.data_in = mono;
    d.input_frames = static_cast<long>(n);
    d.src_ratio = ratio_;
    d.end_of_input = end ? 1 : 0;
    do {
      d.data_out = converted_.data();
      d.output_frames = static_cast<long>(converted_.size());
      if ((error_ = src_process(src_.get(), &d))) return false;
      Put(converted_.data(), static_cast<size_t>(d.output_frames_gen), out);
      d.data_in += d.input_frames_used;
      d.input_frames -= d.input_frames_used;
    } while (d.input_frames > 0 || (end && d.output_frames_gen > 0));
    return true;
  }

 private:
  static void Put(const float* v, size_t n, Samples* out) {
    for (size_t i = 0; i < n; ++i) out->push_back(ToU8(v[i]));
  }

  double ratio_;
  int error_ = 0;
  std::unique_ptr<SRC_STATE, SrcDeleter> src_;
  std::vector<float> converted_;
};

}  // namespace

// The file read in pieces as its samples are wanted: each piece decoded,
// averaged to mono and converted joins `ready`, from which Take gives them
// out. At the file's end the next pass starts: from the file's start again
// where it can seek, else from the copy kept of the first pass (a pipe).
struct AudioFile::State {
  SndFile file;
  SF_INFO info{};
  std::string name;
  Memory memory{};
  bool read = false;
  // Set by Read.
  uint32_t rate = 0;
  bool verbatim = false;
  sf_count_t piece = 0;
  std::unique_ptr<Converter> convert;
  std::vector<float> frames, mono;
  Samples ready;
  size_t readyAt = 0;
  bool ended = false;    // the pass has reached the file's end
  Samples kept;          // a pass of a file that cannot seek
  size_t keptAt = 0;
  bool replay = false;   // passes come from kept
  uint64_t pass = 0;     // samples in the first pass, once it is over
  uint64_t given = 0;    // samples given so far in the first pass
  std::string error;

  // Decodes the next piece into ready; false on a failure.
  bool Produce() {
    const size_t before = ready.size();
    if (verbatim) {
      ready.resize(before + static_cast<size_t>(piece));
      const sf_count_t got = sf_read_raw(file.get(), ready.data() + before, piece);
      ready.resize(before + static_cast<size_t>(got > 0 ? got : 0));
      ended = got < piece;
    } else {
      const sf_count_t got = sf_readf_float(file.get(), frames.data(), piece);
      ended = got < piece;
      const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
      ToMono(frames.data(), n, info.channels, mono.data());
      if (!convert->Take(mono.data(), n, ended, &ready)) {
        error = name + ": " + convert->Error();
        return false;
      }
    }
    if (!info.seekable) kept.insert(kept.end(), ready.begin() + static_cast<ptrdiff_t>(before), ready.end());
    return true;
  }

  // The file's next pass, from its first sample.
  bool Rewind() {
    if (pass == 0) {
      error = name + ": no samples";
      return false;
    }
    if (!info.seekable) {
      replay = true;
      keptAt = 0;
      return true;
    }
    if (sf_seek(file.get(), 0, SEEK_SET) != 0) {
      error = "cannot read " + name + " again from its start: " + SndfileError();
      return false;
    }
    if (convert) {
      convert->Reset();
      if (!convert->Error().empty()) {
        error = name + ": " + convert->Error();
        return false;
      }
    }
    ended = false;
    return true;
  }

  uint32_t Take(uint8_t* out, uint32_t n) {
    uint32_t got = 0;
    while (got < n && error.empty()) {
      if (replay) {
        const size_t k = std::min<size_t>(n - got, kept.size() - keptAt);
        std::memcpy(out + got, kept.data() + keptAt, k);
        got += static_cast<uint32_t>(k);
        keptAt = (keptAt + k) % kept.size();
        continue;
      }
      if (readyAt < ready.size()) {
        const size_t k = std::min<size_t>(n - got, ready.size() - readyAt);
        std::memcpy(out + got, ready.data() + readyAt, k);
        got += static_cast<uint32_t>(k);
        readyAt += k;
        if (pass == 0) given += k;
        continue;
      }
      ready.clear();
      readyAt = 0;
      if (!ended) {
        if (!Produce()) break;
        continue;
      }
      if (pass == 0) pass = given;
      if (!Rewind()) break;
    }
    return got;
  }
};

AudioFile::AudioFile() : s_(new State) {}
AudioFile::~AudioFile() = default;

std::unique_ptr<AudioFile> AudioFile::Opened(std::unique_ptr<AudioFile> f, std::string* error) {
  if (!f->s_->file) {
    *error = "cannot read " + f->s_->name + ": " + SndfileError();
    return nullptr;
  }
  if (!CheckFormat(f->s_->info, f->s_->name, error)) return nullptr;
  return f;
}

std::unique_ptr<AudioFile> AudioFile::Open(const std::string& path, std::string* error) {
  std::unique_ptr<AudioFile> f(new AudioFile);
  f->s_->name = path == "-" ? "standard input" : path;
  // libsndfile reads standard input for "-".
  f->s_->file.reset(sf_open(path.c_str(), SFM_READ, &f->s_->info));
  return Opened(std::move(f), error);
}

std::unique_ptr<AudioFile> AudioFile::FromMemory(const uint8_t* data, size_t size, const std::string& name,
                                                 std::string* error) {
  std::unique_ptr<AudioFile> f(new AudioFile);
  f->s_->name = name;
  f->s_->memory = Memory{data, static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{&MemLength, &MemSeek, &MemRead, &MemWrite, &MemTell};
  f->s_->file.reset(sf_open_virtual(&io, SFM_READ, &f->s_->info, &f->s_->memory));
  return Opened(std::move(f), error);
}

uint32_t AudioFile::rate() const { return static_cast<uint32_t>(s_->info.samplerate); }
const std::string& AudioFile::name() const { return s_->name; }

bool AudioFile::Read(uint32_t rate, Samples* out, AudioInfo* info, std::string* error) {
  out->clear();
  *info = AudioInfo{};
  info->rate = this->rate();
  State& s = *s_;
  if (s.read) {
    *error = s.name + ": read once already";
    return false;
  }
  s.read = true;
  s.rate = rate;
  const SF_INFO& sf = s.info;
  // 8-bit unsigned mono WAV at the device rate: the stored bytes are the
  // samples.
  s.verbatim = sf.channels == 1 && info->rate == rate && (sf.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 &&
               (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  s.piece = PieceFrames(sf.channels);
  if (!s.verbatim) {
    // Smaller pieces where they are converted: a piece's samples at the
    // device rate wait in memory until they are taken.
    s.piece = std::min<sf_count_t>(s.piece, 8192);
    s.frames.resize(static_cast<size_t>(s.piece) * static_cast<size_t>(sf.channels));
    s.mono.resize(static_cast<size_t>(s.piece));
    s.convert = std::make_unique<Converter>(info->rate, rate, s.piece);
  }
  // One segment and one sample more, or the whole file, whichever is less:
  // whether the file is longer is asked of the samples themselves (a pipe's
  // header need not know its length).
  while (s.ready.size() <= kMaxChannelSamples && !s.ended) {
    if (!s.Produce()) {
      *error = s.error;
      return false;
    }
  }
  info->longer = s.ready.size() > kMaxChannelSamples;
  if (!info->longer) s.pass = s.ready.size();
  out->assign(s.ready.begin(), s.ready.begin() + static_cast<ptrdiff_t>(std::min(s.ready.size(), kMaxChannelSamples)));
  return true;
}

uint32_t AudioFile::Take(uint8_t* out, uint32_t n) { return s_->read ? s_->Take(out, n) : 0; }

const std::string& AudioFile::Error() const { return s_->error; }

uint64_t AudioFile::PassLength() {
  State& s = *s_;
  if (!s.read || !s.error.empty()) return 0;
  if (s.pass) return s.pass;
  // The rest of the first pass is decoded now, and kept in ready for Take.
  while (!s.ended) {
    if (!s.Produce()) return 0;
  }
  return s.given + (s.ready.size() - s.readyAt);
}

bool LoadAudio(const std::string& path, uint32_t rate, Samples* out, AudioInfo* info, std::string* error) {
  const std::unique_ptr<AudioFile> f = AudioFile::Open(path, error);
  return f && f->Read(rate, out, info, error);
}

bool DecodeAudio(const uint8_t* data, size_t size, const std::string& name, uint32_t rate, Samples* out,
                 AudioInfo* info, std::string* error) {
  const std::unique_ptr<AudioFile> f = AudioFile::FromMemory(data, size, name, error);
  return f && f->Read(rate, out, info, error);
}

}  // namespace mixhost
