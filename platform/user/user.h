// USER: the message box (windows, messages and painting come with the boss
// program).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gdi/gdi.h"
#include "kernel/kernel.h"

#pragma GCC visibility push(default)

inline constexpr uint16_t MB_OK = 0x0000;
inline constexpr uint16_t MB_ICONHAND = 0x0010;
inline constexpr int16_t IDOK = 1;

// Shows text under caption and waits until the user closes it. Where there is
// no display, writes one line "caption: text" to standard error and returns
// IDOK at once; 0 when the box cannot be made. Interrupt time: no (it waits
// for the user).
int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);

namespace w31::user {
// "sdl" (a real message box where a display is, the default) or "sim"; an
// empty name takes the first available. Interrupt time: no.
bool SelectMessageBoxDriver(const std::string& name);
}  // namespace w31::user

// ---------------------------------------------------------------- windows
// One thread owns the windows and their message queue. A window draws 8-bit
// pixels through its device context; the display shows them through the
// system palette (see gdi/gdi.h).

using HCURSOR = uint16_t;
using HICON = uint16_t;
using HBRUSH = uint16_t;
using HMENU = uint16_t;
using ATOM = uint16_t;

// A window procedure. (The old name of this type is the boss program's
// window procedure's own name, so the type is called otherwise here.)
using WNDPROCPTR = int32_t (*)(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);

struct WNDCLASS {
  uint16_t style;
  WNDPROCPTR lpfnWndProc;
  int16_t cbClsExtra;
  int16_t cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

struct POINT {
  int16_t x, y;
};

struct MSG {
  HWND hwnd;
  uint16_t message;
  uint16_t wParam;
  int32_t lParam;
  uint32_t time;
  POINT pt;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL16 fErase;
  RECT rcPaint;
  BOOL16 fRestore;
  BOOL16 fIncUpdate;
  uint8_t rgbReserved[16];
};

inline constexpr uint16_t CS_VREDRAW = 0x0001;
inline constexpr uint16_t CS_HREDRAW = 0x0002;
inline constexpr uint16_t CS_OWNDC = 0x0020;
inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr int16_t SW_HIDE = 0;
inline constexpr int16_t SW_SHOW = 5;
inline constexpr uint16_t IDC_ARROW = 32512;
inline constexpr uint16_t WA_INACTIVE = 0;
inline constexpr uint16_t WA_ACTIVE = 1;
inline constexpr uint16_t WA_CLICKACTIVE = 2;

inline constexpr uint16_t WM_NULL = 0x0000;
inline constexpr uint16_t WM_CREATE = 0x0001;
inline constexpr uint16_t WM_DESTROY = 0x0002;
inline constexpr uint16_t WM_MOVE = 0x0003;
inline constexpr uint16_t WM_SIZE = 0x0005;
inline constexpr uint16_t WM_ACTIVATE = 0x0006;
inline constexpr uint16_t WM_SETFOCUS = 0x0007;
inline constexpr uint16_t WM_KILLFOCUS = 0x0008;
inline constexpr uint16_t WM_PAINT = 0x000F;
inline constexpr uint16_t WM_CLOSE = 0x0010;
inline constexpr uint16_t WM_QUIT = 0x0012;
inline constexpr uint16_t WM_ERASEBKGND = 0x0014;
inline constexpr uint16_t WM_SHOWWINDOW = 0x0018;
inline constexpr uint16_t WM_NCDESTROY = 0x0082;
inline constexpr uint16_t WM_KEYDOWN = 0x0100;
inline constexpr uint16_t WM_KEYUP = 0x0101;
inline constexpr uint16_t WM_CHAR = 0x0102;
inline constexpr uint16_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint16_t WM_SYSKEYUP = 0x0105;
inline constexpr uint16_t WM_MOUSEMOVE = 0x0200;
inline constexpr uint16_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint16_t WM_LBUTTONUP = 0x0202;
inline constexpr uint16_t WM_RBUTTONDOWN = 0x0204;
inline constexpr uint16_t WM_RBUTTONUP = 0x0205;
inline constexpr uint16_t WM_MBUTTONDOWN = 0x0207;
inline constexpr uint16_t WM_MBUTTONUP = 0x0208;
inline constexpr uint16_t WM_QUERYNEWPALETTE = 0x030F;
inline constexpr uint16_t WM_PALETTECHANGED = 0x0311;

inline constexpr uint16_t VK_F10 = 0x79;

constexpr int32_t MAKELPARAM(int16_t lo, int16_t hi) {
  return static_cast<int32_t>((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo));
}

// Windows, messages and painting. Interrupt time: none of these; the window
// system belongs to the thread that made its first window, at task time.
// A null MSG is refused: GetMessage returns 0 (as at WM_QUIT), TranslateMessage
// and DispatchMessage return 0 and call nothing.
ATOM RegisterClass(const WNDCLASS* wc);
BOOL16 UnregisterClass(const char* className, HINSTANCE hInstance);
HWND CreateWindow(const char* className, const char* title, uint32_t style, int16_t x, int16_t y, int16_t width,
                  int16_t height, HWND parent, HMENU menu, HINSTANCE hInstance, LPVOID param);
BOOL16 ShowWindow(HWND hwnd, int16_t cmdShow);
void UpdateWindow(HWND hwnd);
BOOL16 DestroyWindow(HWND hwnd);
int32_t DefWindowProc(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
int32_t SendMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
BOOL16 PostMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
BOOL16 GetMessage(MSG* msg, HWND hwnd, uint16_t first, uint16_t last);
BOOL16 TranslateMessage(const MSG* msg);
int32_t DispatchMessage(const MSG* msg);
void PostQuitMessage(int16_t exitCode);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
void InvalidateRect(HWND hwnd, const RECT* rect, BOOL16 erase);
HWND GetDesktopWindow();
void GetWindowRect(HWND hwnd, RECT* rect);
HDC GetDC(HWND hwnd);  // the screen's for 0; 0 when none can be had
int16_t ReleaseDC(HWND hwnd, HDC dc);
HCURSOR LoadCursor(HINSTANCE hInstance, const char* name);

// The layer's own calls for windows. Interrupt time: none of these.
namespace w31::user {
// "sdl" (a real window on the display, the default) or "sim" (the tests'
// scripted display); an empty name takes the first available. False for an
// unknown name, or while windows exist. The display opens when first needed.
bool SelectDisplayDriver(const std::string& name);
// Why the display could not be opened, in words.
std::string LastDisplayError();
// A window system that windows can be opened on through SDL: the display
// driver's choice, and a host's that opens SDL windows of its own.
struct WindowSystem {
  const char* driver;    // SDL's video driver for it: "x11" or "wayland"
  const char* variable;  // what names its display: "DISPLAY" or "WAYLAND_DISPLAY"
  std::string display;   // that variable's value ("" when it is not set)
  // Empty when SDL may be started there; otherwise why not, to follow the
  // variable and its value: "is not set", "cannot be opened", "has no seat
  // (no keyboard or pointer)".
  std::string why;
  // Whether SDL gives a window a pixel surface of the window system's own.
  // Where it does not (Wayland in SDL 2), a window's surface is drawn through
  // a texture of SDL's renderer: SDL_HINT_FRAMEBUFFER_ACCELERATION must not
  // be "0" there, or SDL_GetWindowSurface fails and the window stays empty.
  bool ownSurface;
};
// The window systems SDL_VIDEODRIVER allows (a comma-separated list; both
// when it is unset or empty), X11 first as SDL itself prefers, each with
// whether it may be tried. Empty when the list names neither.
//
// A Wayland compositor is asked before SDL starts there: SDL 2.26 crashes in
// SDL_Init on a compositor without a seat (a headless one), and a window
// there could never be given a key. A compositor handed over as
// WAYLAND_SOCKET is not asked (connecting would use the socket up).
// Whether an X server answers is left to SDL's start. Interrupt time: no.
std::vector<WindowSystem> WindowSystems();
}  // namespace w31::user

#pragma GCC visibility pop
