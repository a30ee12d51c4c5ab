// An X server of a test's own and what the tests ask of its windows: Xvfb
// picks a free display itself (-displayfd) and names it once it takes
// connections, so tests running side by side never meet on one display.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>

#include "support/process.h"

namespace testing_support {

class XServer {
 public:
  // Null when this machine has no Xvfb; Display() is null when it did not
  // start. Requests about windows that have just gone are no error here.
  static std::unique_ptr<XServer> Start(const std::string& screen = "1024x768x24");
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  ::Display* Display() const { return x_; }
  const std::string& Name() const { return name_; }  // ":N"

 private:
  XServer() = default;
  std::unique_ptr<Child> server_;
  std::string name_;
  ::Display* x_ = nullptr;
};

// The window's WM_NAME ("" when it has none) and _NET_WM_PID (-1).
std::string WindowName(::Display* x, Window w);
long WindowPid(::Display* x, Window w);

// The first viewable window at or under from (the root when 0), depth
// first, that match accepts; 0 when there is none.
Window FindViewable(::Display* x, const std::function<bool(Window)>& match, Window from = 0);

// A key pressed and released through XTest.
void SendKey(::Display* x, KeySym key);

}  // namespace testing_support
