/*
 * Drives a two-channel mixer whose callback comes from a loaded library, and turns audio files
 * into 8-bit mono samples for it. Create builds the shared record and its volume tables, the
 * setters fill it in, and Start opens the device and queues two silent blocks. From then on the
 * callback works on the same record, so a new buffer goes in through HandOver, which fills the
 * pending fields and then raises a flag. Stop takes the device down, and the destructor frees the
 * memory after it. The file loaders stand apart from Host and meet in Decode.
 */
#include "mixhost.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "kernel/interrupt.h"

namespace mixhost {
namespace {

// The callback runs on this thread between two of our instructions: fields it
// reads are written through volatile lvalues, in order, with signal fences.
// Fields lie at any offset (nxtchan0buflen at 58): accessed as packed cells.
template <typename T>
struct __attribute__((packed, may_alias)) Cell {
  T value;
};
// T must have the width of the field at that offset: nothing checks it, and a wrong one would read
// or write into its neighbours.
template <typename T>
volatile Cell<T>& Field(MixerInfoStruct* m, size_t offset) {
  return *reinterpret_cast<volatile Cell<T>*>(reinterpret_cast<uint8_t*>(m) + offset);
}

// Maps -1 to 1 onto bytes with 128 as silence: 0.5 gives 192, and 1.0 gives 256, which is clamped
// to 255.
uint8_t ToU8(float x) {
  const long v = std::lrint(x * 128.0f) + 128;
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
  // LoadLibrary returns an error code below 32 instead of a handle; it is zeroed so that the
  // destructor does not free it as a library.
  if (h->lib_ < 32) {
    h->lib_ = 0;
    *error = "cannot load the TWINMIX library (libtwinmix.so)";
    return nullptr;
  }
  // The callback is looked up by its ordinal, 2, not by a name.
  h->callback_ = reinterpret_cast<uintptr_t>(GetProcAddress(h->lib_, MAKEINTRESOURCE(2)));
  // GHND memory comes zeroed, so the update and done flags start clear. It is movable too, hence
  // the GlobalLock, which is held until the destructor because the record stores far pointers into
  // both blocks.
  const HGLOBAL hinfo = GlobalAlloc(GHND, sizeof(MixerInfoStruct));
  const HGLOBAL hvoltbl = GlobalAlloc(GHND, 512);
  if (!h->callback_ || !hinfo || !hvoltbl) {
    *error = "cannot set up the mixer record";
    return nullptr;
  }
  h->info_ = GlobalLock(hinfo).as<MixerInfoStruct>();
  h->m_ = ResolveFar(h->info_);
  MixerInfoStruct* m = h->m_;
  m->hinfo = hinfo;
  m->hvoltbl = hvoltbl;
  m->voltblptr = GlobalLock(hvoltbl).as<uint8_t>();
  m->chan0volptr = m->voltblptr;
  m->chan1volptr = HugeAdd(m->voltblptr, 256);  // same selector
  h->vol_ = ResolveFar(m->voltblptr, 512);
  m->chan0vol = m->chan1vol = 100;
  BuildVolumeTable(h->vol_, 100);
  BuildVolumeTable(h->vol_ + 256, 100);
  // One byte of silence, played as a loop of length 1 by a channel that has no samples. Buffer
  // hands out its address, so it belongs to the record and has no owner handle.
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

// Built from selector and offset, as the wave calls take far pointers, not the host address that
// m_ holds.
LPWAVEHDR Host::Header(int b) const {
  return LPWAVEHDR(info_.selector(), static_cast<uint16_t>(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR)));
}

// Copies the samples into global memory, so the caller's vector may go afterwards. The block is
// listed in buffers_ and lives until the destructor, even once a channel has moved on, so the
// mixer's pointer stays valid; each call with samples adds another block.
FarPtr<uint8_t> Host::Buffer(const Samples& samples, HGLOBAL* owner) {
  if (samples.empty()) {
    *owner = 0;
    return FarPtr<uint8_t>(info_.selector(), offsetof(MixerInfoStruct, nullbuf));
  }
  const HGLOBAL h = GlobalAlloc(GMEM_FIXED, static_cast<uint32_t>(samples.size()));
  FarPtr<uint8_t> p = GlobalLock(h).as<uint8_t>();
  std::memcpy(ResolveFar(p, static_cast<uint32_t>(samples.size())), samples.data(), samples.size());
  buffers_.push_back(h);
  *owner = h;
  return p;
}

// Writes the live fields directly, with no flag to tell the callback, so it belongs before Start;
// HandOver is the way to change a channel while the device runs.
void Host::SetChannel(int ch, const Samples& samples) {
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

bool Host::Start(uint32_t rate, std::string* error, uint64_t holdAt) {
  rate_ = rate;
  const PCMWAVEFORMAT fmt = Pcm8Mono(rate);
  HWAVEOUT hwo = 0;
  // The record's far pointer goes along as the instance data, which the wave device passes to its
  // callback.
  const MMRESULT r = waveOutOpen(&hwo, WAVE_MAPPER, &fmt.wf, callback_, info_.raw, CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    *error = w31::mm::LastWaveError();
    if (error->empty()) *error = "cannot open the wave device (error " + std::to_string(r) + ")";
    return false;
  }
  m_->hwaveout = hwo;
  // Set before the Hold, which does nothing while open_ is false. The hold in turn comes before
  // any block is queued, so the device cannot run past holdAt.
  open_ = true;
  if (holdAt != UINT64_MAX) Hold(holdAt);
  for (int b = 0; b < 2; ++b) {
    // The first two blocks are plain silence; the channels are heard from the blocks mixed after
    // them.
    std::memset(m_->audblk[b], 128, AUDIOBLKSIZE);
    WAVEHDR& w = m_->wavehdr[b];
    w = WAVEHDR{};
    w.lpData = FarPtr<uint8_t>(info_.selector(), static_cast<uint16_t>(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
    w.dwBufferLength = m_->audioblklen;
    const LPWAVEHDR hdr = Header(b);
    waveOutPrepareHeader(hwo, hdr, sizeof(WAVEHDR));
  }
  m_->running = 1;
  {
    // Both blocks go in before the first can come back: a fast device would
    // otherwise hand block 0 back, mixed and queued again, ahead of block 1.
    w31::irq::Disable cli;
    for (int b = 0; b < 2; ++b) {
      const LPWAVEHDR hdr = Header(b);
      waveOutWrite(hwo, hdr, sizeof(WAVEHDR));
    }
  }
  return true;
}

// Non-zero from HandOver until the mixer has taken the buffer. The read is volatile, so a caller
// that polls sees the change.
bool Host::HandOverPending(int ch) const {
  return Field<uint16_t>(m_, ch ? offsetof(MixerInfoStruct, chan1update) : offsetof(MixerInfoStruct, chan0update)).value != 0;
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
  if (HandOverPending(ch)) return false;
  const size_t lenAt = ch ? offsetof(MixerInfoStruct, nxtchan1buflen) : offsetof(MixerInfoStruct, nxtchan0buflen);
  const size_t bufAt = ch ? offsetof(MixerInfoStruct, nxtchan1buf) : offsetof(MixerInfoStruct, nxtchan0buf);
  const size_t ptrAt = ch ? offsetof(MixerInfoStruct, nxtchan1ptr) : offsetof(MixerInfoStruct, nxtchan0ptr);
  const size_t flagAt = ch ? offsetof(MixerInfoStruct, chan1update) : offsetof(MixerInfoStruct, chan0update);
  // The callback may run between any two of these stores. It then still finds the flag at 0 and
  // leaves the half-written fields alone. The read pointer equals the buffer's start, so the new
  // sound begins at its first sample.
  Field<uint32_t>(m_, lenAt).value = len;
  Field<uint32_t>(m_, bufAt).value = p.raw;
  Field<uint32_t>(m_, ptrAt).value = p.raw;
  std::atomic_signal_fence(std::memory_order_release);  // the flag is set last
  Field<uint16_t>(m_, flagAt).value = 1;
  return true;
}

// A second call, or one without a Start, returns empty stats, so the destructor can call it
// freely.
w31::mm::WaveStats Host::Stop(bool playOut) {
  if (!open_) return {};
  // Raised before anything is handed back: otherwise the mixer would go on filling and queuing the
  // blocks that come back.
  Field<int16_t>(m_, offsetof(MixerInfoStruct, done)).value = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!playOut) waveOutReset(m_->hwaveout);
  // The blocks already queued play out, as on a card, and come back with
  // WHDR_DONE.
  Hold(UINT64_MAX);
  // At most five seconds for both blocks to return, on a clock that does not jump when the system
  // time is set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto back = [&](int b) {
    return (Field<uint32_t>(m_, offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR) + offsetof(WAVEHDR, dwFlags)).value &
            WHDR_INQUEUE) == 0;
  };
  while (!(back(0) && back(1)) && std::chrono::steady_clock::now() < deadline) Wait(2);
  if (!(back(0) && back(1))) waveOutReset(m_->hwaveout);  // a device that stopped taking bytes
  for (int b = 0; b < 2; ++b) {
    const LPWAVEHDR hdr = Header(b);
    waveOutUnprepareHeader(m_->hwaveout, hdr, sizeof(WAVEHDR));
  }
  // Read before the close, because Stats returns zeros once open_ is false. The close error is
  // kept for the same reason: DeviceError cannot ask a closed device.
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

// Peak distance from silence, 0 to 128, over the n samples before the read position, taken through
// the volume table and so as loud as they are mixed.
int Host::Level(int ch, uint32_t n) const {
  const uint32_t ptr = Field<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1ptr) : offsetof(MixerInfoStruct, chan0ptr)).value;
  const uint32_t buf = Field<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf)).value;
  const uint32_t len = Field<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buflen) : offsetof(MixerInfoStruct, chan0buflen)).value;
  if (!len || !FarValid(FarPtr<uint8_t>(buf), len)) return 0;
  const uint8_t* samples = ResolveFar(FarPtr<uint8_t>(buf), len);
  const uint8_t* table = vol_ + (ch ? 256 : 0);
  // The modulo covers a pointer standing at the buffer's end. The loop below steps back and wraps:
  // with len 10 and at 2, k = 5 reads sample 7. Capping k at len keeps it to one round.
  const uint32_t at = static_cast<uint32_t>(OFFSETOF(ptr) - OFFSETOF(buf)) % len;
  int peak = 0;
  for (uint32_t k = 1; k <= std::min(n, len); ++k) {
    const int v = table[samples[(at + len - k) % len]] - 128;
    peak = std::max(peak, v < 0 ? -v : v);
  }
  return peak;
}

w31::mm::WaveStats Host::Stats() const { return open_ ? w31::mm::GetWaveStats(m_->hwaveout) : w31::mm::WaveStats{}; }

void Host::Hold(uint64_t atByte) const {
  if (open_) w31::mm::HoldWaveDevice(m_->hwaveout, atByte);
}

void Host::Wait(uint32_t ms) const {
  // With no device open it still sleeps, so a loop that polls with Wait does not spin.
  if (open_) w31::mm::WaitWaveDevice(m_->hwaveout, ms);
  else w31::Sleep(ms);
}

// One byte is one sample in 8-bit mono, so bytes over rate are seconds: 11025 bytes at 22050 Hz
// make 0.5. The result is 0 before Start and after Stop.
double Host::SecondsPlayed() const { return rate_ ? static_cast<double>(Stats().bytesPlayed) / rate_ : 0.0; }

// Bytes from the start of the channel's current buffer, not reduced by its length; Sound::Levels
// takes the modulo itself.
uint32_t Host::ReadPosition(int ch) const {
  const uint32_t ptr = Field<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1ptr) : offsetof(MixerInfoStruct, chan0ptr)).value;
  const uint32_t buf = Field<uint32_t>(m_, ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf)).value;
  return static_cast<uint32_t>(OFFSETOF(ptr) - OFFSETOF(buf));
}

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

bool AudioRate(const std::string& path, uint32_t* rate, std::string* error) {
  // libsndfile wants the format field zero when it opens a file to read, hence the braces here and
  // in the loaders.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = "cannot read " + path + ": " + SndfileError();
    return false;
  }
  *rate = static_cast<uint32_t>(info.samplerate);
  sf_close(f);
  return true;
}

namespace {

// Closes the file on every way out of a loader, including the early error returns.
struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SrcDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// Frames read per piece: at most 65,536 values, whatever the channel count.
sf_count_t PieceFrames(int channels) { return std::max<sf_count_t>(1, 0x10000 / channels); }

// Decodes an open file; see LoadAudio.
bool Decode(SNDFILE* f, const SF_INFO& sf, const std::string& name, uint32_t rate, Samples* out, AudioInfo* info,
            std::string* error) {
  // Both results are reset first, so a refused file does not leave an earlier one's samples
  // behind.
  out->clear();
  *info = AudioInfo{};
  if (sf.samplerate < static_cast<int>(kMinRate) || sf.samplerate > static_cast<int>(kMaxRate)) {
    *error = name + ": a rate of " + std::to_string(sf.samplerate) + " Hz; files from " + std::to_string(kMinRate) +
             " to " + std::to_string(kMaxRate) + " Hz are played";
    return false;
  }
  // Checked before PieceFrames, which divides by the channel count.
  if (sf.channels < 1) {
    *error = name + ": no channels";
    return false;
  }
  info->rate = static_cast<uint32_t>(sf.samplerate);
  const bool verbatim = sf.channels == 1 && info->rate == rate && (sf.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 &&
                        (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  if (verbatim) {  // the stored bytes are the samples
    // A negative frame count is taken as 0, a long one is capped. In this format a frame is one
    // byte, so the raw byte count and the frame count agree.
    const auto want = static_cast<sf_count_t>(std::min<uint64_t>(kMaxChannelSamples, std::max<sf_count_t>(sf.frames, 0)));
    out->resize(static_cast<size_t>(want));
    const sf_count_t got = want ? sf_read_raw(f, out->data(), want) : 0;
    // Shrinks to what was really read, in case the file ends before its header says.
    out->resize(got > 0 ? static_cast<size_t>(got) : 0);
    info->cut = sf.frames > want;
    return true;
  }

  const sf_count_t piece = PieceFrames(sf.channels);
  std::vector<float> frames(static_cast<size_t>(piece) * static_cast<size_t>(sf.channels));
  std::vector<float> mono(static_cast<size_t>(piece));
  // Output over input: a 44100 Hz file played at 22050 Hz has a ratio of 0.5.
  const double ratio = static_cast<double>(rate) / info->rate;
  std::unique_ptr<SRC_STATE, SrcDeleter> src;
  if (info->rate != rate) {
    int e = 0;
    // One channel is enough, as the frames are mixed to mono before they are converted.
    src.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &e));
    if (!src) {
      *error = name + ": " + src_strerror(e);
      return false;
    }
  }
  // The converter's output in pieces of its own (a 1 kHz file played at
  // 192 kHz would make a piece 192 times longer).
  std::vector<float> converted(src ? std::min<size_t>(static_cast<size_t>(piece * ratio) + 64, 0x4000) : 0);
  out->reserve(kMaxChannelSamples);
  auto put = [&](const float* v, size_t n) {
    for (size_t i = 0; i < n && out->size() < kMaxChannelSamples; ++i) out->push_back(ToU8(v[i]));
  };
  bool end = false;
  while (out->size() < kMaxChannelSamples && !end) {
    const sf_count_t got = sf_readf_float(f, frames.data(), piece);
    // A short read marks the end. A file of exactly whole pieces needs one more read, which
    // returns 0 frames and sets it.
    end = got < piece;
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    for (size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (int c = 0; c < sf.channels; ++c) sum += frames[i * sf.channels + c];
      // The average, not the sum, so full-scale channels cannot clip: 0.8 and 0.4 give 0.6.
      mono[i] = sum / static_cast<float>(sf.channels);
    }
    if (!src) {
      put(mono.data(), n);
      continue;
    }
    // Feed the piece through, and at the end drain what the converter holds.
    SRC_DATA d{};
    d.data_in = mono.data();
    d.input_frames = static_cast<long>(n);
    d.src_ratio = ratio;
    d.end_of_input = end ? 1 : 0;
    // Runs at least once even with no input, so that end_of_input reaches the converter and its
    // held samples come out.
    do {
      d.data_out = converted.data();
      d.output_frames = static_cast<long>(converted.size());
      if (const int e = src_process(src.get(), &d)) {
        *error = name + ": " + src_strerror(e);
        return false;
      }
      put(converted.data(), static_cast<size_t>(d.output_frames_gen));
      // The converter may take just part of the input when its output piece is full; the rest is
      // offered again on the next turn.
      d.data_in += d.input_frames_used;
      d.input_frames -= d.input_frames_used;
    } while ((d.input_frames > 0 || (end && d.output_frames_gen > 0)) && out->size() < kMaxChannelSamples);
  }
  // More was there than one segment holds.
  info->cut = !end || out->size() >= kMaxChannelSamples;
  // With a known frame count, the expected output length decides: at a ratio of 0.5, a file of
  // twice the limit just fits.
  if (info->cut && sf.frames > 0 && sf.frames < SF_COUNT_MAX) {
    // A file that fills the segment exactly is not cut: only a longer one is.
    info->cut = static_cast<double>(sf.frames) * ratio > static_cast<double>(kMaxChannelSamples);
  }
  return true;
}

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

}  // namespace

bool LoadAudio(const std::string& path, uint32_t rate, Samples* out, AudioInfo* info, std::string* error) {
  SF_INFO sf{};
  SndFile f(sf_open(path.c_str(), SFM_READ, &sf));
  if (!f) {
    *error = "cannot read " + path + ": " + SndfileError();
    return false;
  }
  return Decode(f.get(), sf, path, rate, out, info, error);
}

// For callers that want just the file's rate: the cut mark is dropped, and *fileRate is written
// even when loading fails.
bool LoadAudio(const std::string& path, uint32_t rate, Samples* out, uint32_t* fileRate, std::string* error) {
  AudioInfo info;
  const bool ok = LoadAudio(path, rate, out, &info, error);
  *fileRate = info.rate;
  return ok;
}

bool DecodeAudio(const uint8_t* data, size_t size, const std::string& name, uint32_t rate, Samples* out,
                 AudioInfo* info, std::string* error) {
  // m is declared before f and so outlives it, which matters because closing f may still use the
  // I/O functions. The name serves the error messages alone.
  Memory m{data, static_cast<sf_count_t>(size), 0};
  SF_VIRTUAL_IO io{&MemLength, &MemSeek, &MemRead, &MemWrite, &MemTell};
  SF_INFO sf{};
  SndFile f(sf_open_virtual(&io, SFM_READ, &sf, &m));
  if (!f) {
    *error = "cannot read " + name + ": " + SndfileError();
    return false;
  }
  return Decode(f.get(), sf, name, rate, out, info, error);
}

}  // namespace mixhost
