// The sound card, through SDL2's audio (PulseAudio, PipeWire or ALSA below
// it): mono at the open's rate. SDL's audio thread asks for samples; the
// queue hands over its 8-bit bytes, widened here to signed 16-bit (see
// samples_internal.h: a gap the server fills is then silence, not a full-scale
// step), and a block whose last byte was taken counts as played. An empty
// queue plays silence.
//
// Underruns: the device asked for samples we did not have ready. That is a
// request the queue could not fill while a block was owed (the owner was
// late with it), and a request that came after the server had played all it
// held (our process was stopped or starved: the server filled the gap with
// silence of its own), while a block was owed.
//
// A card that does not keep time (ALSA's null or file plugins take samples
// as fast as they are given): requests that run ahead of the clock by more
// than the server's buffer and a few periods wait, so the sound still takes
// its time.
//
// Short blocks: SDL asks for a whole period (512 samples) at once, more than
// two short blocks hold. A request that finds the queue short while a block
// is out with the owner waits for it (its completion has gone to the owner's
// interrupt, which queues it again within microseconds), up to half a
// period; only what is still missing then is silence, and an underrun.
//
// A card that fails: when SDL reports the device gone (the server died, the
// card was pulled) SDL still calls for samples at the card's pace, into
// nothing; from then on none is taken, so the played count stops where the
// sound did, and Failure says so. A server that stops answering (stopped,
// hung) leaves SDL's thread waiting for it: the owner's looks at Failure see
// no request for kStuckMs and say so too.
//
// Stopping: the device is paused at once (SDL waits for a running request to
// end; none comes after) and closed on a thread of its own. SDL's close
// waits two periods, then joins its audio thread, which a stuck server never
// lets go: nobody waits for it. The stream is not touched after the pause,
// so the owner may free it; the next open waits for the close up to
// kCloseWaitMs. What the server still holds goes with the stream (at once
// when the process ends, else after SDL's two periods), except the tail of
// a sound the owner asked to hear in full: output that has passed the
// owner's hold point (HoldWaveDevice: where the sound ends) plays out to
// that point, the time the server takes to play what it held then, before
// the close.
//
// Starting: a fresh stream takes the server's whole buffer at once, more than
// two short blocks hold (two of 1/30 s are 67 ms): the burst took both and
// found the queue empty before the owner's interrupt had queued the first
// again, an underrun at the start of every run. That much silence goes first
// instead, and the blocks follow at the card's pace.
#include <SDL.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/sdl/samples_internal.h"
#include "w31/interrupt.h"
#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServerMs = 80;
constexpr uint16_t kPeriod = 512;  // samples SDL asks for at a time
// No request from SDL for this long: the server has stopped taking samples.
// (Forty periods at 22050 Hz; a busy machine delays a request by tens of
// milliseconds, not by a second.)
constexpr auto kStuckMs = std::chrono::milliseconds(1000);
// A fresh stream: the server takes its buffer's worth at once, then an idle
// one may wait before it asks for more (a null sink of PulseAudio that no
// client had asked for a short latency renders in steps of up to 2 s; a card
// waking from suspend takes a second). Until twice the buffer has been asked
// for, the wait may be this long: a server stopped before it took any
// samples is found this long after the open.
constexpr auto kFirstRequestMs = std::chrono::milliseconds(2500);
// How long an open or a look at the cards waits for a close still going on.
constexpr auto kCloseWaitMs = std::chrono::milliseconds(2000);

// SDL's audio calls, one at a time: opens, closes (on their own threads) and
// the subsystem's start and end. A close going on holds the others off
// through closing, without the lock (it may never end).
struct Sdl {
  std::mutex lock;
  std::condition_variable closed;  // closing went down
  int users = 0;                   // open devices and calls in progress
  int closing = 0;                 // closes going on
};
// Never destroyed: a close may still run when the process exits.
Sdl& G() {
  static Sdl* g = new Sdl;
  return *g;
}

// SDL's last error as one clause of a line: without its closing full stop.
std::string SdlError() {
  std::string m = SDL_GetError();
  while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
  return m;
}

// The sound libraries below SDL print their probing failures on standard
// error; SDL_GetError still says what went wrong, once, when it matters.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }

 private:
  int saved_;
};

// Holds G().lock with SDL's audio started, or says why not.
class AudioUse {
 public:
  AudioUse() : lock_(G().lock) {
    if (!G().closed.wait_for(lock_, kCloseWaitMs, [] { return G().closing == 0; })) {
      error_ = "the sound card is still closing (its sound server does not answer)";
      return;
    }
    QuietStderr quiet;
    if (G().users == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      error_ = "no audio device: " + SdlError();
      return;
    }
    ++G().users;
    started_ = true;
  }
  ~AudioUse() {
    if (started_ && !kept_ && --G().users == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  AudioUse(const AudioUse&) = delete;
  AudioUse& operator=(const AudioUse&) = delete;

  explicit operator bool() const { return started_; }
  const std::string& error() const { return error_; }
  // The subsystem stays started for an open device; CloseLater ends it.
  void Keep() { kept_ = true; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::string error_;
  bool started_ = false, kept_ = false;
};

// Closes a paused device on a thread of its own (see the top), then ends
// SDL's audio when it was the last user.
void CloseLater(SDL_AudioDeviceID device) {
  {
    std::lock_guard lock(G().lock);
    ++G().closing;
  }
  try {
    std::thread([device] {
      SDL_CloseAudioDevice(device);
      std::lock_guard lock(G().lock);
      if (--G().users == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      --G().closing;
      G().closed.notify_all();
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: the device stays open, paused
    std::lock_guard lock(G().lock);
    --G().closing;
    G().closed.notify_all();
  }
}

// The name a card is opened by: null for the default device. "default" is
// the default's name too when SDL lists no card of that name (ALSA's default
// set to a plugin: SDL lists nothing, see WaveDeviceNames).
const char* OpenName(const std::string& name) {
  if (name.empty()) return nullptr;
  if (name == "default") {
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i)
      if (const char* listed = SDL_GetAudioDeviceName(i, 0); listed && name == listed) return name.c_str();
    return nullptr;
  }
  return name.c_str();
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

class SdlAudio final : public WaveBackend {
 public:
  SdlAudio(WaveStream& stream, const WaveDriverConfig& config) : stream_(stream), name_(config.sdl.device) {}
  ~SdlAudio() override { Stop(); }

  bool Start(std::string* error) override {
    AudioUse sdl;
    if (!sdl) {
      *error = sdl.error();
      return false;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(stream_.rate());
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = kPeriod;
    want.callback = &SdlAudio::Fill;
    want.userdata = this;
    SDL_AudioSpec have{};
    // SDL asks PulseAudio for a buffer of one period (23 ms), which a busy
    // machine lets run dry now and then: the server then plays a gap that no
    // count of ours sees. A server-side buffer of kServerMs rides that out;
    // SDL still asks for one period at a time. A value set by the user wins.
    ::setenv("PULSE_LATENCY_MSEC", std::to_string(kServerMs).c_str(), 0);
    const char* latency = std::getenv("PULSE_LATENCY_MSEC");
    const int serverMs = latency ? std::clamp(std::atoi(latency), 0, 2000) : kServerMs;
    lead_ = static_cast<uint32_t>(static_cast<uint64_t>(stream_.rate()) * static_cast<uint32_t>(serverMs) / 1000);
    flowingAt_ = 2 * (uint64_t{lead_} + kPeriod);
    // From the moment a sample is taken to the moment the server has played
    // it: its buffer and SDL's period.
    heardAfter_ = std::chrono::milliseconds(serverMs + kPeriod * 1000 / static_cast<int>(stream_.rate()) + 1);
    {
      QuietStderr quiet;
      device_ = SDL_OpenAudioDevice(OpenName(name_), 0, &want, &have, 0);  // SDL converts if it must
    }
    if (device_ == 0) {
      *error = name_.empty() ? std::string("no audio device: ") + SdlError()
                             : "cannot open the sound card '" + name_ + "': " + SdlError();
      return false;
    }
    label_ = Label();
    // (SDL asks for its own period's worth; a larger request is taken in
    // parts of this size.)
    scratch_.assign(std::max<uint32_t>(have.samples, kPeriod), 128);
    // Ahead of the clock by more than the server's buffer and what it may
    // take at once besides: a card that does not keep time.
    paceAllowance_ = 2 * (uint64_t{lead_} + kPeriod) + stream_.rate() / 10;
    // Later than this after the last request: the server has played all it
    // held (its buffer and a period), and a little more.
    gapAfter_ = heardAfter_ + std::chrono::milliseconds(20);
    sdl.Keep();
    {
      std::lock_guard lock(watchLock_);
      lookedAt_ = seenAt_ = Clock::now();
      watching_ = true;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  void Stop() override {
    if (device_ == 0) return;
    {
      std::lock_guard lock(watchLock_);
      watching_ = false;
    }
    stopping_.store(true);             // a paced Fill ends at once
    SDL_PauseAudioDevice(device_, 1);  // waits for a running Fill to end; none runs after
    // The sound the owner asked to hear to its end: what the server still
    // holds of it plays out first.
    const int64_t tail = tailUntil_.load();
    // (A card that does not keep time holds nothing, and writes silence
    // as fast as it can while paused: it closes at once.)
    if (!cut_.load() && !paced_.load() && tail > 0) {
      const auto until = Clock::time_point(Clock::duration(tail));
      const auto now = Clock::now();
      if (until > now)
        w31::Sleep(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
    CloseLater(device_);
    device_ = 0;
  }

  void Hold(uint64_t atByte) override { holdAt_.store(atByte); }

  std::string Failure() const override {
    std::lock_guard lock(watchLock_);
    if (failure_.empty() && watching_) Watch();
    return failure_;
  }

 private:
  // The card as a line names it: its name (the one card there is, when the
  // default was opened) and SDL's driver. (SDL's own name for the default
  // is written by its hotplug thread without a lock.)
  std::string Label() const {
    std::string name = name_;
    if (name.empty() && SDL_GetNumAudioDevices(0) == 1)
      if (const char* only = SDL_GetAudioDeviceName(0, 0)) name = only;
    const char* driver = SDL_GetCurrentAudioDriver();
    std::string label = name.empty() ? "the default sound card" : "the sound card '" + name + "'";
    if (driver) label += std::string(" (") + driver + ")";
    return label;
  }

  // The owner's look (under watchLock_): has the card gone, or stopped
  // asking for samples while the owner kept looking?
  void Watch() const {
    const auto now = Clock::now();
    // (SDL's PipeWire driver stops calling once the server is gone: the
    // owner asks SDL itself.)
    if (!lost_.load() && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) lost_.store(true);
    if (lost_.load()) {
      failure_ = label_ + " went away " + Seconds(static_cast<double>(stream_.Stats().bytesPlayed) / stream_.rate()) +
                 " into the sound";
      cut_.store(true);
      return;
    }
    const uint64_t asked = asked_.load();
    // A look long after the last one (the owner itself was stopped, or busy
    // elsewhere) starts the count again: only time the owner saw counts.
    if (asked != seenAsked_ || now - lookedAt_ > kStuckMs / 2) {
      seenAsked_ = asked;
      seenAt_ = now;
    }
    lookedAt_ = now;
    const auto quiet = now - seenAt_;
    if (quiet >= (asked < flowingAt_ ? kFirstRequestMs : kStuckMs)) {
      failure_ = label_ + " has taken no samples for " + Seconds(std::chrono::duration<double>(quiet).count()) +
                 ": its sound server does not answer";
      cut_.store(true);
    }
  }

  static void SDLCALL Fill(void* self, Uint8* bytes, int len) {
    auto* a = static_cast<SdlAudio*>(self);
    auto* out = reinterpret_cast<int16_t*>(bytes);  // SDL's buffer, in its format
    uint32_t n = static_cast<uint32_t>(len) / sizeof(int16_t);
    const uint64_t before = a->asked_.fetch_add(n);
    if (!a->cut_.load() && SDL_GetAudioDeviceStatus(a->device_) == SDL_AUDIO_STOPPED) a->lost_.store(true);
    if (a->cut_.load() || a->lost_.load()) {  // nothing reaches the card: nothing is taken
      std::memset(out, 0, n * sizeof(int16_t));
      return;
    }
    a->Pace(before);
    a->CountGap(before);
    while (n) {
      const uint32_t part = std::min<uint32_t>(n, static_cast<uint32_t>(a->scratch_.size()));
      a->Take(a->scratch_.data(), part);
      WidenToS16(a->scratch_.data(), out, part);
      out += part, n -= part;
    }
    a->lastRequest_ = Clock::now();
  }

  // SDL's thread: waits while the card has asked for more than the clock
  // has played since its first request, by more than paceAllowance_ (at a
  // hundredth faster than the rate, so a real card's drift never meets it).
  void Pace(uint64_t askedBefore) {
    const auto now = Clock::now();
    if (askedBefore == 0) firstRequest_ = now;
    if (askedBefore <= paceAllowance_) return;
    const double due = static_cast<double>(askedBefore - paceAllowance_) / (stream_.rate() * 1.01);
    const auto at = firstRequest_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due));
    if (at <= now) return;
    paced_.store(true);
    // In steps, so that a Stop waiting for SDL's lock (this runs under
    // it) gets it: SDL's thread would take it again before the waiter woke.
    while (!stopping_.load() && Clock::now() < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // SDL's thread: a request after the server ran dry, with a block owed,
  // is an underrun the queue never saw (see the top).
  void CountGap(uint64_t askedBefore) {
    if (askedBefore < flowingAt_ || !stream_.Busy()) return;
    if (Clock::now() - lastRequest_ > gapAfter_) stream_.CountUnderrun();
  }

  // SDL's thread: n bytes of the queue (or silence) into out.
  void Take(uint8_t* out, uint32_t n) {
    if (lead_) {  // the silence that goes first (see the top)
      const uint32_t lead = std::min(lead_, n);
      std::memset(out, 128, lead);
      lead_ -= lead, out += lead, n -= lead;
    }
    if (!n) return;
    // Read first: the owner moves its hold as soon as it sees the point passed.
    const uint64_t hold = holdAt_.load();
    const uint64_t before = stream_.Stats().bytesPlayed;
    uint32_t got = stream_.Pull(out, n, false);
    if (got < n && stream_.Busy()) {
      // Short: wait for the blocks out with the owner (see the top).
      const auto budget =
          std::chrono::microseconds(std::clamp<uint64_t>(500'000ull * n / stream_.rate(), 1000, 20'000));
      const auto deadline = Clock::now() + budget;
      while (got < n && stream_.Busy() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        got += stream_.Pull(out + got, n - got, false);
      }
    }
    if (got < n) stream_.Pull(out + got, n - got, true);  // silence; an underrun when a block is owed
    // The owner's hold point passed in this request: heard in full once the
    // server has played what it holds.
    if (before < hold && before + got >= hold)
      tailUntil_.store((Clock::now() + heardAfter_).time_since_epoch().count());
  }

  WaveStream& stream_;
  std::string name_;
  std::string label_;  // see Label
  SDL_AudioDeviceID device_ = 0;
  uint32_t lead_ = 0;  // bytes of silence still to go before the first block (SDL's thread once started)
  Clock::duration heardAfter_{};
  std::atomic<uint64_t> holdAt_{UINT64_MAX};
  std::atomic<int64_t> tailUntil_{0};      // steady-clock time the sound up to the hold is heard by; 0: not passed
  std::atomic<uint64_t> asked_{0};         // samples SDL has asked for so far
  uint64_t flowingAt_ = 0;                 // past this many the stream runs (see kFirstRequestMs)
  mutable std::atomic<bool> lost_{false};  // SDL says the device is gone
  // SDL's thread's own.
  std::vector<uint8_t> scratch_;  // the queue's bytes before they are widened
  Clock::time_point firstRequest_, lastRequest_;
  uint64_t paceAllowance_ = 0;            // samples (see Pace)
  Clock::duration gapAfter_{};            // see CountGap
  std::atomic<bool> paced_{false};        // Pace has waited: the card does not keep time
  std::atomic<bool> stopping_{false};     // Stop waits for SDL's lock
  mutable std::atomic<bool> cut_{false};  // failed: no more samples are taken

  // The owner's watch (Failure).
  mutable std::mutex watchLock_;
  bool watching_ = false;
  mutable std::string failure_;
  mutable uint64_t seenAsked_ = 0;
  mutable Clock::time_point seenAt_, lookedAt_;
};

bool Available() {
  AudioUse sdl;
  return sdl && (SDL_GetNumAudioDevices(0) > 0 || SDL_GetCurrentAudioDriver() != nullptr);
}

// A card counts when one opens: SDL starts (ALSA's driver does without a
// card) and lists names it then cannot open.
bool Probe(const WaveDriverConfig& config, std::string* why) {
  SDL_AudioDeviceID device = 0;
  {
    AudioUse sdl;
    if (!sdl) {
      *why = sdl.error();
      return false;
    }
    SDL_AudioSpec want{};
    want.freq = 22050;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 64;  // SDL's close waits two periods
    {
      QuietStderr quiet;
      device = SDL_OpenAudioDevice(OpenName(config.sdl.device), 0, &want, nullptr, SDL_AUDIO_ALLOW_ANY_CHANGE);
    }
    if (device == 0) {
      const char* driver = SDL_GetCurrentAudioDriver();
      *why = config.sdl.device.empty() ? std::string("no sound card opens (SDL's ") + (driver ? driver : "audio") +
                                             " driver: " + SdlError() + ")"
                                       : "cannot open the sound card '" + config.sdl.device + "': " + SdlError();
      return false;
    }
    sdl.Keep();
  }
  CloseLater(device);
  return true;
}

std::unique_ptr<WaveBackend> Create(WaveStream& stream, const WaveDriverConfig& config, std::string*) {
  return std::make_unique<SdlAudio>(stream, config);
}

}  // namespace

const WaveDriver kSdlWaveDriver{"sdl", "sound card", &Available, &Create, &Probe};

}  // namespace w31::mm

size_t w31_mm_WaveDeviceNames(char* names, size_t size) {
  std::string list;
  {
    w31::mm::AudioUse sdl;
    if (sdl) {
      const int n = SDL_GetNumAudioDevices(0);
      for (int i = 0; i < n; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0); name && *name) list.append(name).push_back('\0');
    }
  }
  // None named, but the default device plays (ALSA's default set to a
  // plugin, which SDL does not list): that one, by the name it opens by.
  std::string why;
  if (list.empty() && w31::mm::Probe(w31::mm::WaveDriverConfig{}, &why)) list.append("default").push_back('\0');
  list.push_back('\0');
  if (names && size >= list.size())
    std::memcpy(names, list.data(), list.size());
  else if (names && size > 0)
    names[0] = '\0';
  return list.size();
}
