// Window classes, windows, the message queue and painting.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "gdi/gdi_internal.h"
#include "kernel/hooks_internal.h"
#include "user/display_internal.h"
#include "user/user_internal.h"
#include "w31/user.h"
#include "kernel/text_internal.h"

namespace w31::user {
namespace {

constexpr HWND kDesktop = 0x0010;
constexpr HCURSOR kArrow = 0x0A11;
constexpr HWND kFirstWindow = 0x3002;

// The real display first.
const DisplayDriver* const kDrivers[] = {&kSdlDisplayDriver, &kSimDisplayDriver};

void PresentAll();

struct Class {
  std::string name;
  WNDCLASS wc;
};

struct Window {
  Class cls;
  std::string title;
  uint32_t style = 0;
  RECT rect{};
  bool visible = false;
  bool needPaint = false;
  bool needErase = false;
  HDC ownDC = 0;
  std::vector<uint8_t> pixels;
};

// The constructor hooks PresentAll to system palette changes: window pixels are palette slots, so
// a new palette alters what they show without any repaint.
struct State {
  State() { gdi::OnSystemPaletteChange(&PresentAll); }
  DriverChoice<DisplayDriver> drivers{kDrivers};
  const DisplayDriver* made = nullptr;  // the driver backend belongs to
  std::unique_ptr<DisplayBackend> backend;
  std::string lastError;
  std::vector<Class> classes;
  // A map keeps each Window at a fixed address while others come and go, so a Window* survives a
  // window procedure that creates more windows. It does not survive the destruction of its own
  // window.
  std::map<HWND, Window> windows;
  std::deque<MSG> queue;
  bool quit = false;
  int16_t quitCode = 0;
  HWND active = 0;
  HWND next = kFirstWindow;
};

// One thread owns the windows (as on the old platform); no lock is needed,
// and window procedures may call back in freely.
State& S() {
  // Never deleted, so no destructor runs at exit while a late caller may still use the state.
  static State* s = new State;
  return *s;
}

Class* FindClass(const char* name) {
  if (!name) return nullptr;
  for (Class& c : S().classes)
    if (strcasecmp(c.name.c_str(), name) == 0) return &c;
  return nullptr;
}

Window* Find(HWND h) {
  auto it = S().windows.find(h);
  return it == S().windows.end() ? nullptr : &it->second;
}

// The chosen driver's display, opened when first needed.
DisplayBackend* Backend() {
  // A failed open leaves backend empty and the reason in lastError, so the next call tries again.
  // The backend is stored only once Open has succeeded.
  State& s = S();
  if (!s.backend) {
    const DisplayDriver* d = s.drivers.Current();
    auto b = d->create();
    std::string error;
    if (!b || !b->Open(&error)) {
      s.lastError = error.empty() ? std::string("no ") + d->description : error;
      return nullptr;
    }
    s.backend = std::move(b);
    s.made = d;
  }
  return s.backend.get();
}

// What GDI draws into for a window: its own pixels.
gdi::Target PixelsOf(Window& w) {
  // Rows are packed, so the stride equals the width. The target holds a raw pointer into w.pixels;
  // ForgetTarget has to run before that vector is freed.
  const int width = w.rect.right - w.rect.left;
  return gdi::Target{w.pixels.data(), width, w.rect.bottom - w.rect.top, width, false, nullptr};
}

void Present(HWND h, Window& w) {
  if (!w.visible || !S().backend) return;
  PALETTEENTRY system[256];
  gdi::GetSystemPalette(system);
  S().backend->Present(h, w.pixels.data(), w.rect.right - w.rect.left, w.rect.bottom - w.rect.top, system);
}

void PresentAll() {
  for (auto& [h, w] : S().windows) Present(h, w);
}

// Runs the window procedure directly, without the queue. An unknown handle gives 0, which is how
// messages still queued for a destroyed window fall away. The procedure may destroy the window, so
// w is not touched after the call.
int32_t Call(HWND h, uint16_t msg, uint16_t wParam, int32_t lParam) {
  Window* w = Find(h);
  if (!w || !w->cls.wc.lpfnWndProc) return 0;
  return w->cls.wc.lpfnWndProc(h, msg, wParam, lParam);
}

void FillBackground(Window& w) {
  // A class without a brush keeps its old pixels. Any brush other than the white one fills with
  // the slot nearest black.
  if (!w.cls.wc.hbrBackground) return;
  // The class brush: only solid white and black stock brushes exist here.
  const bool white = w.cls.wc.hbrBackground == GetStockObject(WHITE_BRUSH);
  const uint8_t slot = white ? gdi::NearestSlot(255, 255, 255) : gdi::NearestSlot(0, 0, 0);
  std::fill(w.pixels.begin(), w.pixels.end(), slot);
}

}  // namespace

}  // namespace w31::user

bool w31_user_SelectDisplayDriver(const char* name) {
  using namespace w31::user;
  State& s = S();
  // Refused while windows exist, since they were created on the backend now open.
  if (!s.windows.empty() || !s.drivers.Select(name ? name : "")) return false;
  if (s.made != s.drivers.Current()) s.backend.reset();  // the new one opens when first needed
  return true;
}

size_t w31_user_LastDisplayError(char* text, size_t size) {
  return w31::internal::PutText(w31::user::S().lastError, text, size);
}

namespace w31::user {

// Drops everything without sending WM_DESTROY. GDI's references to the pixels go first, before
// clear() frees them. The chosen driver stays selected, and handles start again at 0x3002.
void ResetWindows() {
  State& s = S();
  for (auto& [h, w] : s.windows) {
    if (w.ownDC) gdi::FreeDC(w.ownDC);
    gdi::ForgetTarget(w.pixels.data());
  }
  s.windows.clear();
  s.classes.clear();
  s.queue.clear();
  s.quit = false;
  s.quitCode = 0;
  s.active = 0;
  s.next = kFirstWindow;
  s.backend.reset();
  s.made = nullptr;
  s.lastError.clear();
}

// Returns a copy of the palette slots, one byte a pixel. For an unknown handle the result is empty
// and width and height are left unwritten.
std::vector<uint8_t> WindowPixels(HWND hwnd, int* width, int* height) {
  Window* w = Find(hwnd);
  if (!w) return {};
  *width = w->rect.right - w->rect.left;
  *height = w->rect.bottom - w->rect.top;
  return w->pixels;
}

}  // namespace w31::user

using namespace w31::user;
namespace trace = w31::trace;
namespace fault = w31::fault;

ATOM RegisterClass(const WNDCLASS* wc) {
  trace::Emit("USER", "RegisterClass(\"%s\", 0x%04X)", wc && wc->lpszClassName ? wc->lpszClassName : "",
              wc ? wc->style : 0);
  // FindClass ignores case, so "Main" is refused once "MAIN" is registered.
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || FindClass(wc->lpszClassName)) return 0;
  if (fault::Take("RegisterClass")) return 0;
  S().classes.push_back(Class{wc->lpszClassName, *wc});
  return static_cast<ATOM>(0xC000 + S().classes.size());
}

BOOL16 UnregisterClass(const char* className, HINSTANCE hInstance) {
  trace::Emit("USER", "UnregisterClass(\"%s\", 0x%04X)", className ? className : "", hInstance);
  if (!className) return 0;
  auto& cs = S().classes;
  for (auto it = cs.begin(); it != cs.end(); ++it) {
    if (strcasecmp(it->name.c_str(), className) == 0) {
      // Windows of this class live on, since each holds its own copy of the Class.
      cs.erase(it);
      return 1;
    }
  }
  return 0;
}

HWND CreateWindow(const char* className, const char* title, uint32_t style, int16_t x, int16_t y, int16_t width,
                  int16_t height, HWND parent, HMENU menu, HINSTANCE hInstance, LPVOID param) {
  (void)parent, (void)menu, (void)hInstance;
  trace::Emit("USER", "CreateWindow(\"%s\", \"%s\", 0x%08X, %d, %d, %d, %d)", className, title, style, x, y, width,
              height);
  Class* c = FindClass(className);
  if (!c || width <= 0 || height <= 0) return 0;
  if (fault::Take("CreateWindow")) return 0;
  DisplayBackend* b = Backend();
  if (!b) return 0;
  // Handles go up in twos: 0x3002, 0x3004 and so on. One is used up even if the display then
  // refuses the window.
  const HWND h = S().next;
  S().next = static_cast<HWND>(S().next + 2);
  Window w;
  w.cls = *c;
  w.title = title ? title : "";
  w.style = style;
  w.rect = RECT{x, y, static_cast<int16_t>(x + width), static_cast<int16_t>(y + height)};
  // One byte a pixel, all slot 0 at first: 320 by 200 takes 64000 bytes.
  w.pixels.assign(size_t(width) * height, 0);
  std::string error;
  if (!b->CreateWindow(h, c->name.c_str(), w.title.c_str(), w.rect, &error)) {
    S().lastError = error;
    return 0;
  }
  // Stored before WM_CREATE is sent, so the procedure can already use the handle, for example with
  // GetDC.
  S().windows.emplace(h, std::move(w));
  if (c->wc.style & CS_OWNDC) {
    // Looked up again because w has been moved from: the own DC must draw into the stored window's
    // pixels.
    Window* made = Find(h);
    made->ownDC = w31::gdi::CreateWindowDC(PixelsOf(*made));
  }
  // A -1 from WM_CREATE vetoes the window. It is taken down by the ordinary route, so the
  // procedure still gets WM_DESTROY and WM_NCDESTROY.
  if (Call(h, WM_CREATE, 0, static_cast<int32_t>(param)) == -1) {
    DestroyWindow(h);
    return 0;
  }
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

BOOL16 ShowWindow(HWND hwnd, int16_t cmdShow) {
  trace::Emit("USER", "ShowWindow(0x%04X, %d)", hwnd, cmdShow);
  Window* w = Find(hwnd);
  if (!w) return 0;
  const bool was = w->visible;
  w->visible = cmdShow != SW_HIDE;
  S().backend->ShowWindow(hwnd, w->visible);
  // Only the step from hidden to visible asks for a paint and activates. Showing a visible window
  // again just passes the call to the backend. The result is the earlier visibility, saved in was
  // before the procedure runs.
  if (w->visible && !was) {
    w->needPaint = w->needErase = true;
    // A shown top-level window becomes the active one.
    S().active = hwnd;
    Call(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  }
  return was;
}

void UpdateWindow(HWND hwnd) {
  trace::Emit("USER", "UpdateWindow(0x%04X)", hwnd);
  Window* w = Find(hwnd);
  // Paints at once, ahead of anything queued. BeginPaint clears needPaint, so a second call does
  // nothing until the window is invalidated again.
  if (w && w->visible && w->needPaint) Call(hwnd, WM_PAINT, 0, 0);
}

BOOL16 DestroyWindow(HWND hwnd) {
  trace::Emit("USER", "DestroyWindow(0x%04X)", hwnd);
  if (!Find(hwnd)) return 0;
  // Both messages go out while the window is still in the map, so the procedure can use its handle
  // and DC for the last time.
  Call(hwnd, WM_DESTROY, 0, 0);
  Call(hwnd, WM_NCDESTROY, 0, 0);
  Window* w = Find(hwnd);
  if (w->ownDC) w31::gdi::FreeDC(w->ownDC);
  w31::gdi::ForgetTarget(w->pixels.data());  // a DC not yet released outlives them
  if (S().backend) S().backend->DestroyWindow(hwnd);
  S().windows.erase(hwnd);
  if (S().active == hwnd) S().active = 0;
  return 1;
}

int32_t DefWindowProc(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam) {
  (void)wParam, (void)lParam;
  trace::Emit("USER", "DefWindowProc(0x%04X, 0x%04X)", hwnd, message);
  Window* w = Find(hwnd);
  if (!w) return 0;
  switch (message) {
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    // Returning 1 reports the background as erased, so BeginPaint leaves fErase at 0.
    case WM_ERASEBKGND: FillBackground(*w); return 1;
    // An empty begin and end still matter: BeginPaint clears needPaint, without which GetMessage
    // would hand out WM_PAINT for this window again and again.
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default: return 0;  // system keys included: a pop-up window without a menu ignores them
  }
}

int32_t SendMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam) {
  return Call(hwnd, message, wParam, lParam);
}

BOOL16 PostMessage(HWND hwnd, uint16_t message, uint16_t wParam, int32_t lParam) {
  // The handle is not checked here; Call drops the message at dispatch if the window is gone.
  S().queue.push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
  return 1;
}

// Sources are tried in a fixed order: posted messages, quit, pending paints, then a wait for the
// display. The window and range filters are ignored.
BOOL16 GetMessage(MSG* msg, HWND hwnd, uint16_t first, uint16_t last) {
  (void)hwnd, (void)first, (void)last;
  if (!msg) return 0;  // nowhere to put it: as if the queue had ended
  State& s = S();
  for (;;) {
    if (!s.queue.empty()) {
      *msg = s.queue.front();
      s.queue.pop_front();
      return 1;
    }
    // Quit waits until the queue is empty, so messages already posted are delivered first.
    // Clearing the flag lets a later message loop run.
    if (s.quit) {
      s.quit = false;
      *msg = MSG{0, WM_QUIT, static_cast<uint16_t>(s.quitCode), 0, 0, {0, 0}};
      return 0;
    }
    // Paints are made up from the flags, not queued, so many invalidations give one WM_PAINT. The
    // lowest handle comes first, and the flag stays set until BeginPaint.
    for (auto& [h, w] : s.windows) {
      if (w.visible && w.needPaint) {
        *msg = MSG{h, WM_PAINT, 0, 0, 0, {0, 0}};
        return 1;
      }
    }
    DisplayEvent ev;
    if (!s.backend || !s.backend->WaitEvent(&ev)) {
      trace::Emit("USER", "GetMessage(no more input)");
      *msg = MSG{0, WM_QUIT, 0, 0, 0, {0, 0}};
      return 0;
    }
    // Events that name no window go to the active one; with none active the lookup fails and the
    // event is dropped.
    const HWND target = ev.hwnd ? ev.hwnd : s.active;
    Window* w = Find(target);
    if (!w) continue;
    if (ev.message == WM_PAINT) {  // exposed: the whole window, erased
      w->needPaint = w->needErase = true;
      continue;
    }
    if (ev.message == WM_ACTIVATE) s.active = ev.wParam ? target : 0;
    // Queued and not returned directly: the next turn of the loop takes it from the front.
    s.queue.push_back(MSG{target, ev.message, ev.wParam, ev.lParam, 0, {0, 0}});
  }
}

BOOL16 TranslateMessage(const MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return 0;
  const uint16_t k = msg->wParam;
  if ((k >= '0' && k <= '9') || (k >= 'A' && k <= 'Z') || k == ' ') {
    // Letters always come out in lower case: key 'Q' (81) posts 81 - 65 + 97 = 113, 'q'. The
    // character joins the back of the queue, behind messages already waiting.
    PostMessage(msg->hwnd, WM_CHAR, k >= 'A' && k <= 'Z' ? static_cast<uint16_t>(k - 'A' + 'a') : k, msg->lParam);
    return 1;
  }
  return 0;
}

int32_t DispatchMessage(const MSG* msg) { return msg ? Call(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0; }

void PostQuitMessage(int16_t exitCode) {
  trace::Emit("USER", "PostQuitMessage(%d)", exitCode);
  // Sets a flag and queues nothing. A second call before GetMessage sees it replaces the exit
  // code.
  S().quit = true;
  S().quitCode = exitCode;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  trace::Emit("USER", "BeginPaint(0x%04X)", hwnd);
  Window* w = Find(hwnd);
  if (!w || !ps) return 0;  // nowhere to say what to paint: nothing begun
  const HDC dc = w->ownDC ? w->ownDC : w31::gdi::CreateWindowDC(PixelsOf(*w));
  *ps = PAINTSTRUCT{};
  ps->hdc = dc;
  ps->rcPaint = RECT{0, 0, static_cast<int16_t>(w->rect.right - w->rect.left),
                     static_cast<int16_t>(w->rect.bottom - w->rect.top)};
  // Both flags are cleared before the procedure is called, so an InvalidateRect made while erasing
  // is kept for another paint.
  w->needPaint = false;
  if (w->needErase) {
    w->needErase = false;
    // fErase is nonzero only if the procedure returned 0, which leaves the erasing to the painter.
    ps->fErase = !Call(hwnd, WM_ERASEBKGND, dc, 0);
  }
  return dc;
}

void EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  trace::Emit("USER", "EndPaint(0x%04X)", hwnd);
  Window* w = Find(hwnd);
  if (!w) return;
  // Only a DC made for this paint is freed; an own DC lasts until the window goes.
  if (!w->ownDC && ps) w31::gdi::FreeDC(ps->hdc);
  Present(hwnd, *w);
}

void InvalidateRect(HWND hwnd, const RECT* rect, BOOL16 erase) {
  trace::Emit("USER", "InvalidateRect(0x%04X, %s, %d)", hwnd, rect ? "rect" : "NULL", erase);
  Window* w = Find(hwnd);
  if (!w) return;
  w->needPaint = true;
  // An erase request sticks: a later call with erase 0 does not cancel it. The rectangle is not
  // kept, as BeginPaint always reports the whole window.
  w->needErase = w->needErase || erase;
}

HWND GetDesktopWindow() {
  trace::Emit("USER", "GetDesktopWindow()");
  return kDesktop;
}

void GetWindowRect(HWND hwnd, RECT* rect) {
  trace::Emit("USER", "GetWindowRect(0x%04X)", hwnd);
  if (!rect) return;
  if (hwnd == kDesktop) {
    // Asking for the desktop may open the display; if that fails, 640 by 480 stands in. An unknown
    // handle leaves *rect unwritten.
    DisplayBackend* b = Backend();
    *rect = b ? b->Desktop() : RECT{0, 0, 640, 480};
  } else if (Window* w = Find(hwnd)) {
    *rect = w->rect;
  }
}

HDC GetDC(HWND hwnd) {
  trace::Emit("USER", "GetDC(0x%04X)", hwnd);
  if (fault::Take("GetDC")) return 0;
  if (!hwnd) return w31::gdi::CreateScreenDC();
  Window* w = Find(hwnd);
  if (!w) return 0;
  // Without an own DC each call makes a new one, to be given back through ReleaseDC.
  return w->ownDC ? w->ownDC : w31::gdi::CreateWindowDC(PixelsOf(*w));
}

int16_t ReleaseDC(HWND hwnd, HDC dc) {
  trace::Emit("USER", "ReleaseDC(0x%04X, 0x%04X)", hwnd, dc);
  Window* w = hwnd ? Find(hwnd) : nullptr;
  if (w && w->ownDC == dc) return 1;  // an own DC stays
  w31::gdi::FreeDC(dc);
  return 1;
}

HCURSOR LoadCursor(HINSTANCE hInstance, const char* name) {
  // The name is taken as a number and never read as text.
  const auto id = reinterpret_cast<uintptr_t>(name);
  trace::Emit("USER", "LoadCursor(0x%04X, %lu)", hInstance, static_cast<unsigned long>(id));
  return !hInstance && id == IDC_ARROW ? kArrow : 0;
}
