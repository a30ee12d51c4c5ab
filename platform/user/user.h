// USER: the message box (windows, messages and painting come with the boss
// program).
#pragma once

#include "gdi/gdi.h"
#include "kernel/kernel.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#pragma GCC visibility push(default)

#define MB_OK 0x0000
#define MB_ICONHAND 0x0010
#define IDOK 1

W31_BEGIN_C

// Shows text under caption and waits until the user closes it. Where there is
// no display, writes one line "caption: text" to standard error and returns
// IDOK at once; 0 when the box cannot be made. Interrupt time: no (it waits
// for the user).
int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);

// "sdl" (a real message box where a display is, the default) or "sim"; an
// empty or null name takes the first available. Interrupt time: no.
bool w31_user_SelectMessageBoxDriver(const char* name);

W31_END_C

// ---------------------------------------------------------------- windows
// One thread owns the windows and their message queue. A window draws 8-bit
// pixels through its device context; the display shows them through the
// system palette (see gdi/gdi.h).

typedef uint16_t HCURSOR;
typedef uint16_t HICON;
typedef uint16_t HBRUSH;
typedef uint16_t HMENU;
typedef uint16_t ATOM;

// A window procedure. (The old name of this type is the boss program's
// window procedure's own name, so the type is called otherwise here.)
typedef int32_t (*WNDPROCPTR)(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);

typedef struct WNDCLASS {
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
} WNDCLASS;

typedef struct POINT {
  int16_t x, y;
} POINT;

typedef struct MSG {
  HWND hwnd;
  uint16_t message;
  uint16_t wParam;
  int32_t lParam;
  uint32_t time;
  POINT pt;
} MSG;

typedef struct PAINTSTRUCT {
  HDC hdc;
  BOOL16 fErase;
  RECT rcPaint;
  BOOL16 fRestore;
  BOOL16 fIncUpdate;
  uint8_t rgbReserved[16];
} PAINTSTRUCT;

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_OWNDC 0x0020
#define WS_POPUP 0x80000000u
#define WS_VISIBLE 0x10000000u
#define SW_HIDE 0
#define SW_SHOW 5
#define IDC_ARROW 32512
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define WA_CLICKACTIVE 2

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_NCDESTROY 0x0082
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_QUERYNEWPALETTE 0x030F
#define WM_PALETTECHANGED 0x0311

#define VK_F10 0x79

W31_CONSTEXPR int32_t MAKELPARAM(int16_t lo, int16_t hi) {
  return (int32_t)(((uint32_t)(uint16_t)hi << 16) | (uint16_t)lo);
}

W31_BEGIN_C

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
HWND GetDesktopWindow(void);
void GetWindowRect(HWND hwnd, RECT* rect);
HDC GetDC(HWND hwnd);  // the screen's for 0; 0 when none can be had
int16_t ReleaseDC(HWND hwnd, HDC dc);
HCURSOR LoadCursor(HINSTANCE hInstance, const char* name);

// A window system that windows can be opened on through SDL: the display
// driver's choice, and a host's that opens SDL windows of its own.
typedef struct w31_user_WindowSystem {
  const char* driver;    // SDL's video driver for it: "x11" or "wayland"
  const char* variable;  // what names its display: "DISPLAY" or "WAYLAND_DISPLAY"
  // That variable's value ("" when it is not set): the environment's own
  // string, valid until the environment changes.
  const char* display;
  // Empty when SDL may be started there; otherwise why not, to follow the
  // variable and its value: "is not set", "cannot be opened", "has no seat
  // (no keyboard or pointer)".
  const char* why;
  // Whether SDL gives a window a pixel surface of the window system's own.
  // Where it does not (Wayland in SDL 2), a window's surface is drawn through
  // a texture of SDL's renderer: SDL_HINT_FRAMEBUFFER_ACCELERATION must not
  // be "0" there, or SDL_GetWindowSurface fails and the window stays empty.
  bool ownSurface;
} w31_user_WindowSystem;

// The layer's own calls for windows. Interrupt time: none of these.

// "sdl" (a real window on the display, the default) or "sim" (the tests'
// scripted display); an empty or null name takes the first available. False
// for an unknown name, or while windows exist. The display opens when first
// needed.
bool w31_user_SelectDisplayDriver(const char* name);
// Why the display could not be opened, in words; a text (kernel.h).
size_t w31_user_LastDisplayError(char* text, size_t size);
// The window systems SDL_VIDEODRIVER allows (a comma-separated list; both
// when it is unset or empty), X11 first as SDL itself prefers, each with
// whether it may be tried: at most max of them written to systems, and the
// count there are returned (2 at most). None when the list names neither.
//
// A Wayland compositor is asked before SDL starts there: SDL 2.26 crashes in
// SDL_Init on a compositor without a seat (a headless one), and a window
// there could never be given a key. A compositor handed over as
// WAYLAND_SOCKET is not asked (connecting would use the socket up).
// Whether an X server answers is left to SDL's start. Interrupt time: no.
size_t w31_user_WindowSystems(w31_user_WindowSystem* systems, size_t max);

W31_END_C

#pragma GCC visibility pop

#ifdef __cplusplus

namespace w31::user {
inline bool SelectMessageBoxDriver(const std::string& name) { return w31_user_SelectMessageBoxDriver(name.c_str()); }
inline bool SelectDisplayDriver(const std::string& name) { return w31_user_SelectDisplayDriver(name.c_str()); }
inline std::string LastDisplayError() { return w31::detail::Text(w31_user_LastDisplayError); }
// w31_user_WindowSystem with the display's value and the reason copied.
struct WindowSystem {
  const char* driver;
  const char* variable;
  std::string display;
  std::string why;
  bool ownSurface;
};
inline std::vector<WindowSystem> WindowSystems() {
  w31_user_WindowSystem found[4];
  const size_t n = w31_user_WindowSystems(found, 4);
  std::vector<WindowSystem> out;
  for (size_t i = 0; i < n && i < 4; ++i)
    out.push_back({found[i].driver, found[i].variable, found[i].display, found[i].why, found[i].ownSurface});
  return out;
}
}  // namespace w31::user

#endif  // __cplusplus
