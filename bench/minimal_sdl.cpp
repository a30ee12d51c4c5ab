// The least an SDL program does that w31-host also does, as the yardstick of
// its exit: with --window a window of 800 x 600 filled every frame through
// its surface, otherwise no window; sound on the card when SDL opens one
// (silence, two blocks queued ahead, as TWINMIX keeps them). It runs until
// Escape, a close or SIGTERM, then closes what it opened and ends.
#include <SDL.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool window = argc > 1 && std::strcmp(argv[1], "--window") == 0;
  if (SDL_Init(SDL_INIT_EVENTS | (window ? SDL_INIT_VIDEO : 0)) != 0) {
    std::fprintf(stderr, "minimal_sdl: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* w = nullptr;
  if (window) {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    w = SDL_CreateWindow("minimal_sdl", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600, SDL_WINDOW_SHOWN);
    if (!w) {
      std::fprintf(stderr, "minimal_sdl: %s\n", SDL_GetError());
      return 1;
    }
    SDL_RaiseWindow(w);
    SDL_SetWindowInputFocus(w);
  }
  SDL_AudioDeviceID audio = 0;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    SDL_AudioSpec want{}, got{};
    want.freq = 22050;
    want.format = AUDIO_U8;
    want.channels = 1;
    want.samples = 512;
    audio = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
    if (audio) {
      static Uint8 silence[2 * 735];
      std::memset(silence, 128, sizeof silence);
      SDL_QueueAudio(audio, silence, sizeof silence);
      SDL_PauseAudioDevice(audio, 0);
    }
  }
  // SDL turns SIGINT and SIGTERM into SDL_QUIT, and its wait ends with them.
  Uint32 shade = 0;
  for (bool quit = false; !quit;) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_QUIT || (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE)) quit = true;
    }
    if (w) {
      if (SDL_Surface* s = SDL_GetWindowSurface(w)) {
        SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 10, 16, static_cast<Uint8>(shade++)));
        SDL_UpdateWindowSurface(w);
      }
    }
    if (audio && SDL_GetQueuedAudioSize(audio) < 735) {
      static Uint8 block[735];
      std::memset(block, 128, sizeof block);
      SDL_QueueAudio(audio, block, sizeof block);
    }
    SDL_WaitEventTimeout(nullptr, 16);  // a frame's time, or less when an event comes
  }
  if (w) SDL_DestroyWindow(w);
  if (audio) SDL_CloseAudioDevice(audio);
  SDL_Quit();
  return 0;
}
