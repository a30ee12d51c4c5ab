// The host's window: SDL2, resizable, our frames copied onto its surface.
#pragma once

#include <string>

#include "scene.h"

struct SDL_Window;

namespace host {

class Window {
 public:
  Window() = default;
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // False with *error when there is no display to open it on.
  bool Open(int width, int height, std::string* error);
  // To the front, with the keyboard's focus.
  void Raise();
  // Off the screen and back (the same window, its size kept).
  void Hide();
  void Show();
  void Size(int* width, int* height) const;
  void Present(const Frame& f);

 private:
  SDL_Window* window_ = nullptr;
  bool video_ = false;
};

}  // namespace host
