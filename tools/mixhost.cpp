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

uint8_t ToU8(float x) {
  const long v = std::lrint(x * 128.0f) + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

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
    *error = "cannot load the TWINMIX library (libtwinmix.so)";
    return nullptr;
  }
  h->callback_ = reinterpret_cast<uintptr_t>(GetProcAddress(h->lib_, MAKEINTRESOURCE(2)));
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
  if (ch) m_->chan1vol = static_cast<uint16_t>(percent);
  else m_->chan0vol = static_cast<uint16_t>(percent);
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

FarPtr<uint8_t> Host::Keep(const Samples& samples) {
  HGLOBAL owner;
  return Buffer(samples, &owner);
}

bool Host::HandOver(int ch, const Samples& samples) {
  if (HandOverPending(ch)) return false;
  return HandOver(ch, Keep(samples), samples.empty() ? 1 : static_cast<uint32_t>(samples.size()));
}

bool Host::HandOver(int ch, FarPtr<uint8_t> p, uint32_t len) { return MixerHandOver(m_, ch, p, len, p); }

w31::mm::WaveStats Host::Stop(bool playOut) {
  if (!open_) return {};
  MixerStop(m_);
  if (!playOut || !DeviceError().empty()) waveOutReset(m_->hwaveout);  // a failed device plays nothing out
  // The blocks already queued play out, as on a card, and come back with
  // WHDR_DONE.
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
  if (open_) w31::mm::HoldWaveDevice(m_->hwaveout, atByte);
}

void Host::Wait(uint32_t ms) const {
  if (open_) w31::mm::WaitWaveDevice(m_->hwaveout, ms);
  else w31::Sleep(ms);
}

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
  std::string m = sf_strerror(nullptr);
  if (m.rfind("System error : ", 0) == 0) m.erase(0, 15);
  while (!m.empty() && (m.back() == '.' || m.back() == ' ' || m.back() == '\n')) m.pop_back();
  return m;
}

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SrcDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// A file in memory, for libsndfile's virtual I/O.
struct Memory {
  const uint8_t* data;
  sf_count_t size, at;
};
sf_count_t MemLength(void* m) { return static_cast<Memory*>(m)->size; }
sf_count_t MemSeek(sf_count_t offset, int whence, void* p) {
  auto* m = static_cast<Memory*>(p);
  const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  const sf_count_t to = base + offset;
  if (to < 0 || to > m->size) return -1;
  return m->at = to;
}
sf_count_t MemRead(void* out, sf_count_t n, void* p) {
  auto* m = static_cast<Memory*>(p);
  const sf_count_t k = std::max<sf_count_t>(0, std::min(n, m->size - m->at));
  if (k) std::memcpy(out, m->data + m->at, static_cast<size_t>(k));
  m->at += k;
  return k;
}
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

// 8-bit unsigned mono WAV at the device rate: the stored bytes are the
// samples. Whether the file holds more is asked of the file itself, one byte
// on: a pipe's header may not know its length.
void ReadVerbatim(SNDFILE* f, Samples* out, AudioInfo* info) {
  out->resize(kMaxChannelSamples);
  const sf_count_t got = sf_read_raw(f, out->data(), static_cast<sf_count_t>(kMaxChannelSamples));
  out->resize(got > 0 ? static_cast<size_t>(got) : 0);
  uint8_t more;
  info->cut = out->size() == kMaxChannelSamples && sf_read_raw(f, &more, 1) == 1;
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
// libsamplerate where the rates differ, until one segment is full.
class Converter {
 public:
  Converter(uint32_t fileRate, uint32_t rate, sf_count_t piece) : ratio_(static_cast<double>(rate) / fileRate) {
    if (fileRate == rate) return;
    src_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error_));
    // Its output in pieces of its own (a 1 kHz file played at 192 kHz would
    // make a piece 192 times longer).
    converted_.resize(std::min<size_t>(static_cast<size_t>(static_cast<double>(piece) * ratio_) + 64, 0x4000));
  }
  double ratio() const { return ratio_; }
  // Empty, or why the converter failed.
  std::string Error() const { return error_ ? src_strerror(error_) : ""; }

  // Takes n samples; end: they are the file's last, and what the converter
  // holds is drained.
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
    } while ((d.input_frames > 0 || (end && d.output_frames_gen > 0)) && out->size() < kMaxChannelSamples);
    return true;
  }

 private:
  static void Put(const float* v, size_t n, Samples* out) {
    for (size_t i = 0; i < n && out->size() < kMaxChannelSamples; ++i) out->push_back(ToU8(v[i]));
  }

  double ratio_;
  int error_ = 0;
  std::unique_ptr<SRC_STATE, SrcDeleter> src_;
  std::vector<float> converted_;
};

// Any other file: read in pieces, averaged to mono, resampled.
bool ReadConverted(SNDFILE* f, const SF_INFO& sf, const std::string& name, uint32_t rate, Samples* out,
                   AudioInfo* info, std::string* error) {
  const sf_count_t piece = PieceFrames(sf.channels);
  std::vector<float> frames(static_cast<size_t>(piece) * static_cast<size_t>(sf.channels));
  std::vector<float> mono(static_cast<size_t>(piece));
  Converter convert(info->rate, rate, piece);
  out->reserve(kMaxChannelSamples);
  bool end = false;
  while (out->size() < kMaxChannelSamples && !end) {
    const sf_count_t got = sf_readf_float(f, frames.data(), piece);
    end = got < piece;
    const size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    ToMono(frames.data(), n, sf.channels, mono.data());
    if (!convert.Take(mono.data(), n, end, out)) {
      *error = name + ": " + convert.Error();
      return false;
    }
  }
  // More was there than one segment holds.
  info->cut = !end || out->size() >= kMaxChannelSamples;
  if (info->cut && sf.frames > 0 && sf.frames < SF_COUNT_MAX) {
    // A file that fills the segment exactly is not cut: only a longer one is.
    info->cut = static_cast<double>(sf.frames) * convert.ratio() > static_cast<double>(kMaxChannelSamples);
  }
  return true;
}

}  // namespace

struct AudioFile::State {
  SndFile file;
  SF_INFO info{};
  std::string name;
  Memory memory{};
  bool read = false;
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
  if (s_->read) {
    *error = s_->name + ": read once already";
    return false;
  }
  s_->read = true;
  const SF_INFO& sf = s_->info;
  const bool verbatim = sf.channels == 1 && info->rate == rate && (sf.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 &&
                        (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  if (!verbatim) return ReadConverted(s_->file.get(), sf, s_->name, rate, out, info, error);
  ReadVerbatim(s_->file.get(), out, info);
  return true;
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
