#include "audiofile.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mixhost {
namespace {

// Rounded as sox rounds (half up), so that a file converted here holds what
// sox -D makes of it.
uint8_t ToU8(float x) {
  const long v = static_cast<long>(std::floor(x * 128.0f + 0.5f)) + 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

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
  bool ended = false;  // the pass has reached the file's end
  Samples kept;        // a pass of a file that cannot seek
  size_t keptAt = 0;
  bool replay = false;  // passes come from kept
  uint64_t pass = 0;    // samples in the first pass, once it is over
  uint64_t given = 0;   // samples given so far in the first pass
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
