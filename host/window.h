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
  // On X11, lost is called when the connection to the X server breaks,
  // from inside whichever call found it out; it must not return (Xlib ends
  // the process once it does). The window cannot be closed after that: let
  // it go with Abandon.
  void OnLostDisplay(void (*lost)());
  void Abandon();

 private:
  SDL_Window* window_ = nullptr;
  bool video_ = false;
};

}  // namespace host
