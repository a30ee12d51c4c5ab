// The sound card, through SDL2's audio (PulseAudio, PipeWire or ALSA below
// it): 8-bit unsigned mono at the open's rate. SDL's audio thread asks for
// bytes; the queue hands them over and a block whose last byte was taken
// counts as played. An empty queue plays silence and counts an underrun.
#include <SDL.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "mmsystem/wavedrv.h"

namespace w31::mm {
namespace {

std::mutex g_sdl_lock;
int g_sdl_users = 0;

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
  SdlAudio(WaveStream& stream, const WaveDriverConfig& config) : stream_(stream), name_(config.device) {}
  ~SdlAudio() override { Stop(); }

  bool Start(std::string* error) override {
    if (!InitAudio()) {
      *error = std::string("no audio device: ") + SDL_GetError();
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
    {
      QuietStderr quiet;
      device_ = SDL_OpenAudioDevice(name_.empty() ? nullptr : name_.c_str(), 0, &want, &have, 0);  // SDL converts if it must
    }
    if (device_ == 0) {
      *error = name_.empty() ? std::string("no audio device: ") + SDL_GetError()
                             : "cannot open the sound card '" + name_ + "': " + SDL_GetError();
      QuitAudio();
      return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  void Stop() override {
    if (device_ == 0) return;
    SDL_CloseAudioDevice(device_);  // waits for a running Fill to end
    device_ = 0;
    QuitAudio();
  }

 private:
  static void SDLCALL Fill(void* self, Uint8* out, int len) {
    auto* a = static_cast<SdlAudio*>(self);
    a->stream_.Pull(out, static_cast<uint32_t>(len), true);
  }

  WaveStream& stream_;
  std::string name_;
  SDL_AudioDeviceID device_ = 0;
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
