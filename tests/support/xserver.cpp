#include "support/xserver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

std::unique_ptr<XServer> XServer::Start(const std::string& screen) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  std::unique_ptr<XServer> s(new XServer);
  s->server_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  const std::string number = s->server_->ReadLine(60000);
  if (number.empty()) return s;
  s->name_ = ":" + number;
  s->x_ = XOpenDisplay(s->name_.c_str());
  return s;
}

XServer::~XServer() {
  if (x_) XCloseDisplay(x_);
}

std::string WindowName(::Display* x, Window w) {
  XTextProperty text{};
  if (!XGetWMName(x, w, &text) || !text.value) return {};
  std::string name(reinterpret_cast<char*>(text.value), text.nitems);
  XFree(text.value);
  return name;
}

long WindowPid(::Display* x, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success && data && n == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

Window FindViewable(::Display* x, const std::function<bool(Window)>& match, Window from) {
  if (!from) from = DefaultRootWindow(x);
  XWindowAttributes a;
  if (match(from) && XGetWindowAttributes(x, from, &a) && a.map_state == IsViewable) return from;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, from, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = FindViewable(x, match, kids[i]);
  if (kids) XFree(kids);
  return found;
}

void SendKey(::Display* x, KeySym key) {
  const KeyCode code = XKeysymToKeycode(x, key);
  XTestFakeKeyEvent(x, code, True, 0);
  XTestFakeKeyEvent(x, code, False, 0);
  XFlush(x);
}

}  // namespace testing_support
