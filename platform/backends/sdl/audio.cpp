// The sound card, through SDL2's audio (PulseAudio, PipeWire or ALSA below
// it): 8-bit unsigned mono at the open's rate. SDL's audio thread asks for
// bytes; the queue hands them over and a block whose last byte was taken
// counts as played. An empty queue plays silence (an underrun when the owner
// is late with a block).
//
// Closing: SDL's close of a device that is still running waits for what it
// has handed over to drain (two periods, and on PulseAudio the server's own
// drain, which on an idle null sink can take up to its two-second render
// step). By then every block is back; the device waits the server's buffer
// out itself, is paused, and closes at once.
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
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

constexpr int kServerMs = 80;

std::mutex g_sdl_lock;
int g_sdl_users = 0;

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

bool InitAudio() {
  std::lock_guard lock(g_sdl_lock);
  QuietStderr quiet;
  if (g_sdl_users == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  ++g_sdl_users;
  return true;
}

void QuitAudio() {
  std::lock_guard lock(g_sdl_lock);
  if (--g_sdl_users == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

class SdlAudio final : public WaveBackend {
 public:
  SdlAudio(WaveStream& stream, const WaveDriverConfig& config) : stream_(stream), name_(config.sdl.device) {}
  ~SdlAudio() override { Stop(); }

  bool Start(std::string* error) override {
    if (!InitAudio()) {
      *error = std::string("no audio device: ") + SdlError();
      return false;
    }
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(stream_.rate());
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = 512;
    want.callback = &SdlAudio::Fill;
    want.userdata = this;
    SDL_AudioSpec have{};
    // SDL asks PulseAudio for a buffer of one period (23 ms), which a busy
    // machine lets run dry now and then: the server then plays a gap that no
    // count of ours sees. A server-side buffer of kServerMs rides that out;
    // SDL still asks for one period at a time. A value set by the user wins.
    ::setenv("PULSE_LATENCY_MSEC", std::to_string(kServerMs).c_str(), 0);
    const char* latency = std::getenv("PULSE_LATENCY_MSEC");
    serverMs_ = latency ? std::clamp(std::atoi(latency), 0, 2000) : kServerMs;
    lead_ = static_cast<uint32_t>(static_cast<uint64_t>(stream_.rate()) * static_cast<uint32_t>(serverMs_) / 1000);
    {
      QuietStderr quiet;
      device_ = SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 0, &want, &have, 0);  // SDL converts if it must
    }
    if (device_ == 0) {
      *error = name_.empty() ? std::string("no audio device: ") + SdlError()
                             : "cannot open the sound card '" + name_ + "': " + SdlError();
      QuitAudio();
      return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  void Stop() override {
    if (device_ == 0) return;
    // The owner has every block back; what the server holds of them plays
    // out, then the device is paused, and closing drops nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(serverMs_));
    SDL_PauseAudioDevice(device_, 1);  // waits for a running Fill to end
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    QuitAudio();
  }

 private:
  static void SDLCALL Fill(void* self, Uint8* out, int len) {
    auto* a = static_cast<SdlAudio*>(self);
    uint32_t n = static_cast<uint32_t>(len);
    if (a->lead_) {  // the silence that goes first (see the top)
      const uint32_t lead = std::min(a->lead_, n);
      std::memset(out, 128, lead);
      a->lead_ -= lead, out += lead, n -= lead;
    }
    if (n) a->stream_.Pull(out, n, true);
  }

  WaveStream& stream_;
  std::string name_;
  SDL_AudioDeviceID device_ = 0;
  int serverMs_ = kServerMs;  // what the server holds, waited out at the end
  uint32_t lead_ = 0;  // bytes of silence still to go before the first block (SDL's thread once started)
};

bool Available() {
  if (!InitAudio()) return false;
  const bool any = SDL_GetNumAudioDevices(0) > 0 || SDL_GetCurrentAudioDriver() != nullptr;
  QuitAudio();
  return any;
}

std::unique_ptr<WaveBackend> Create(WaveStream& stream, const WaveDriverConfig& config, std::string*) {
  return std::make_unique<SdlAudio>(stream, config);
}

}  // namespace

std::vector<std::string> WaveDeviceNames() {
  std::vector<std::string> names;
  if (!InitAudio()) return names;
  const int n = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; ++i)
    if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
  QuitAudio();
  return names;
}

const WaveDriver kSdlWaveDriver{"sdl", "sound card", &Available, &Create};

}  // namespace w31::mm
