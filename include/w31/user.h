// USER: the message box (windows, messages and painting come with the boss
// program).
#pragma once

#include "w31/gdi.h"
#include "w31/kernel.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#pragma GCC visibility push(default)

#define MB_OK 0x0000
#define MB_ICONHAND 0x0010
#define IDOK 1

W31_BEGIN_C

// Shows text under caption (null: "" and "Error") and waits until the user
// closes it; returns the button pressed (IDOK: MB_OK has one). Where there
// is no display, or the box cannot be shown on it, writes one line
// "caption: text" to standard error and returns IDOK at once; 0 when the box
// cannot be made. Interrupt time: no (it waits for the user).
int16_t MessageBox(HWND owner, const char* text, const char* caption, uint16_t style);

// "sdl" (a real message box where a display is, the default) or "sim"; an
// empty or null name takes the first available. False, the choice
// unchanged, for an unknown name. Interrupt time: no.
bool w31_user_SelectMessageBoxDriver(const char* name);

W31_END_C

// ---------------------------------------------------------------- windows
// One thread owns the windows and their message queue. A window draws 8-bit
// pixels through its device context; the display shows them through the
// system palette (see w31/gdi.h).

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
// A call given a handle that is not a window (0, or one destroyed) does
// nothing and returns 0, unless it says otherwise. A null MSG is refused:
// GetMessage returns 0 (as at WM_QUIT), TranslateMessage and
// DispatchMessage return 0 and call nothing.

// Registers a window class: returns its atom, or 0 for a null wc, class
// name or window procedure, or a class of that name (in any case) already
// registered.
ATOM RegisterClass(const WNDCLASS* wc);
// 1 when the class of that name (in any case) was registered and is gone;
// 0 for a null name or one not registered. hInstance is not used.
BOOL16 UnregisterClass(const char* className, HINSTANCE hInstance);
// Makes a window of a registered class at x, y (width by height pixels of
// 8 bits) and sends it WM_CREATE with param as lParam; shows it when style
// has WS_VISIBLE. parent, menu and hInstance are not used. Returns its
// handle, or 0, with no window made: a class not registered (or a null
// name), a width or height below 1, the display not opened
// (w31_user_LastDisplayError says why), the display's window not made
// (said the same way), or WM_CREATE answered with -1 (the window is
// destroyed).
HWND CreateWindow(const char* className, const char* title, uint32_t style, int16_t x, int16_t y, int16_t width,
                  int16_t height, HWND parent, HMENU menu, HINSTANCE hInstance, LPVOID param);
// Shows (any cmdShow but SW_HIDE) or hides the window; one newly shown is
// painted whole and becomes the active window (WM_ACTIVATE). Returns
// nonzero when it was visible before.
BOOL16 ShowWindow(HWND hwnd, int16_t cmdShow);
// Sends WM_PAINT now when the window is visible and owes a paint.
void UpdateWindow(HWND hwnd);
// Sends WM_DESTROY and WM_NCDESTROY, then destroys the window and its own
// DC. Returns 1, or 0 for a handle that is not a window.
BOOL16 DestroyWindow(HWND hwnd);
// The default handling: WM_CLOSE destroys the window (0), WM_ERASEBKGND fills
// it with the class brush (1), WM_PAINT begins and ends a paint (0); any
// other message returns 0 and does nothing.
int32_t DefWindowProc(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
// Calls the window's procedure now and returns what it returned; 0 for a
// handle that is not a window.
int32_t SendMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
// Puts the message at the end of the queue, for any handle. Returns 1.
BOOL16 PostMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam);
// Waits for the next message and stores it in *msg: the posted ones first,
// then the WM_QUIT of a PostQuitMessage, then a paint owed, then the
// display's input; hwnd, first and last are not used. Returns 1, or 0 with
// WM_QUIT in *msg (wParam the exitCode of PostQuitMessage, or 0 when the
// display has no more input or none is open).
BOOL16 GetMessage(MSG* msg, HWND hwnd, uint16_t first, uint16_t last);
// For a WM_KEYDOWN of a letter (posted lower case), a digit or the space,
// posts the WM_CHAR and returns 1; else 0.
BOOL16 TranslateMessage(const MSG* msg);
// Calls msg's window's procedure and returns what it returned (0 for a
// window that is gone).
int32_t DispatchMessage(const MSG* msg);
// The next GetMessage, once the queue is empty, returns 0 with WM_QUIT.
void PostQuitMessage(int16_t exitCode);
// Begins a paint of the whole window: fills *ps (rcPaint the window's
// size), sends WM_ERASEBKGND when an erase is owed (fErase nonzero when it
// was not handled), and returns the DC to draw with. 0, with nothing
// begun, for a handle that is not a window or a null ps.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
// Frees the paint's DC (not the window's own) and shows the window's
// pixels.
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// The window owes a paint of the whole of it (rect is not used), and an
// erase when erase is nonzero.
void InvalidateRect(HWND hwnd, const RECT* rect, BOOL16 erase);
// The desktop's handle; GetWindowRect gives the display's size for it.
HWND GetDesktopWindow(void);
// The window's rectangle in *rect, or the display's for the desktop (640 by
// 480 when the display cannot be opened). *rect is left as it is for a
// handle that is not a window, and a null rect is ignored.
void GetWindowRect(HWND hwnd, RECT* rect);
// A DC to draw on the window (its own DC, for a CS_OWNDC class), or the
// screen's for 0; 0 for a handle that is not a window, or when none can be
// had.
HDC GetDC(HWND hwnd);
// Frees a DC that GetDC gave (a window's own DC stays). Returns 1.
int16_t ReleaseDC(HWND hwnd, HDC dc);
// The arrow for a null hInstance and IDC_ARROW; 0 for anything else.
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
// scripted display); an empty or null name takes the first available. False,
// the choice unchanged, for an unknown name, or while windows exist. The
// display opens when first needed.
bool w31_user_SelectDisplayDriver(const char* name);
// Why the display last could not be opened, or a window last not made on
// it, in words (empty before either failed); a text (kernel.h).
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
