// The sound card, through SDL2's audio (PulseAudio, PipeWire or ALSA below
// it): 8-bit unsigned mono at the open's rate. SDL's audio thread asks for
// bytes; the queue hands them over and a block whose last byte was taken
// counts as played. An empty queue plays silence (an underrun when the owner
// is late with a block).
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

#include "kernel/interrupt.h"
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
// one (a null sink, a card waking from suspend) may take seconds to ask for
// more. Until twice that much has been asked for, the wait may be this long.
constexpr auto kFirstRequestMs = std::chrono::milliseconds(5000);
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
    want.format = AUDIO_U8;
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
      device_ = SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 0, &want, &have, 0);  // SDL converts if it must
    }
    if (device_ == 0) {
      *error = name_.empty() ? std::string("no audio device: ") + SdlError()
                             : "cannot open the sound card '" + name_ + "': " + SdlError();
      return false;
    }
    label_ = Label();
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
    SDL_PauseAudioDevice(device_, 1);  // waits for a running Fill to end; none runs after
    // The sound the owner asked to hear to its end: what the server still
    // holds of it plays out first.
    const int64_t tail = tailUntil_.load();
    if (!cut_.load() && tail > 0) {
      const auto until = Clock::time_point(Clock::duration(tail));
      const auto now = Clock::now();
      if (until > now) w31::Sleep(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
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
      failure_ = label_ + " has taken no samples for " +
                 Seconds(std::chrono::duration<double>(quiet).count()) + ": its sound server does not answer";
      cut_.store(true);
    }
  }

  static void SDLCALL Fill(void* self, Uint8* out, int len) {
    auto* a = static_cast<SdlAudio*>(self);
    a->asked_.fetch_add(static_cast<uint32_t>(len));
    uint32_t n = static_cast<uint32_t>(len);
    if (!a->cut_.load() && SDL_GetAudioDeviceStatus(a->device_) == SDL_AUDIO_STOPPED) a->lost_.store(true);
    if (a->cut_.load() || a->lost_.load()) {  // nothing reaches the card: nothing is taken
      std::memset(out, 128, n);
      return;
    }
    if (a->lead_) {  // the silence that goes first (see the top)
      const uint32_t lead = std::min(a->lead_, n);
      std::memset(out, 128, lead);
      a->lead_ -= lead, out += lead, n -= lead;
    }
    if (!n) return;
    // Read first: the owner moves its hold as soon as it sees the point passed.
    const uint64_t hold = a->holdAt_.load();
    const uint64_t before = a->stream_.Stats().bytesPlayed;
    uint32_t got = a->stream_.Pull(out, n, false);
    if (got < n && a->stream_.Busy()) {
      // Short: wait for the blocks out with the owner (see the top).
      const auto budget = std::chrono::microseconds(std::clamp<uint64_t>(500'000ull * n / a->stream_.rate(), 1000, 20'000));
      const auto deadline = Clock::now() + budget;
      while (got < n && a->stream_.Busy() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        got += a->stream_.Pull(out + got, n - got, false);
      }
    }
    if (got < n) a->stream_.Pull(out + got, n - got, true);  // silence; an underrun when a block is owed
    // The owner's hold point passed in this request: heard in full once the
    // server has played what it holds.
    if (before < hold && before + got >= hold)
      a->tailUntil_.store((Clock::now() + a->heardAfter_).time_since_epoch().count());
  }

  WaveStream& stream_;
  std::string name_;
  std::string label_;  // see Label
  SDL_AudioDeviceID device_ = 0;
  uint32_t lead_ = 0;  // bytes of silence still to go before the first block (SDL's thread once started)
  Clock::duration heardAfter_{};
  std::atomic<uint64_t> holdAt_{UINT64_MAX};
  std::atomic<int64_t> tailUntil_{0};  // steady-clock time the sound up to the hold is heard by; 0: not passed
  std::atomic<uint64_t> asked_{0};     // bytes SDL has asked for so far
  uint64_t flowingAt_ = 0;             // past this many the stream runs (see kFirstRequestMs)
  std::atomic<bool> lost_{false};      // SDL says the device is gone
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
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = 64;  // SDL's close waits two periods
    {
      QuietStderr quiet;
      device = SDL_OpenAudioDevice(config.sdl.device.empty() ? nullptr : config.sdl.device.c_str(), 0, &want, nullptr,
                                   SDL_AUDIO_ALLOW_ANY_CHANGE);
    }
    if (device == 0) {
      const char* driver = SDL_GetCurrentAudioDriver();
      *why = config.sdl.device.empty()
                 ? std::string("no sound card opens (SDL's ") + (driver ? driver : "audio") + " driver: " + SdlError() + ")"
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
  list.push_back('\0');
  if (names && size >= list.size())
    std::memcpy(names, list.data(), list.size());
  else if (names && size > 0)
    names[0] = '\0';
  return list.size();
}
