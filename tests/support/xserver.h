// An X server of a test's own and what the tests ask of its windows: Xvfb
// picks a free display itself (-displayfd) and names it once it takes
// connections, so tests running side by side never meet on one display.
// OnXServer is the fixture of the tests of real windows: one server for the
// suite, a private directory for each test.
#pragma once

// gtest first: X11's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// boss holds its one-copy claim in its network namespace (an abstract
// socket), so a test that starts boss first moves this process into a
// network namespace of its own (as unshare --net would), before it starts
// any server or program: Xvfb, Weston, boss and what starts boss all share
// it, and a boss that anyone else runs on this machine is not seen. X is
// reached there through its abstract socket, which no server of another
// namespace can hold. Done once; true when this process is in one.
bool EnterOwnNetwork();
// Why a test that starts boss cannot run here, naming the other copy:
// another boss of this user in our namespace while we cannot make one of our
// own (ours would end at once as a second copy); "" when it can run.
std::string BossInTheWay();

// The suite's X server, started once (skipped where there is no Xvfb), and
// for each test a directory of its own made with mkdtemp, removed after it.
class OnXServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The first viewable window titled title, or 0.
  static Window Named(const std::string& title);
  // Named(title) once it is there, waited for up to timeout_ms; 0 if never.
  static Window WaitForNamed(const std::string& title, int timeout_ms = 10000);
  // True once no viewable window is titled title, within timeout_ms.
  static bool WaitUntilGone(const std::string& title, int timeout_ms = 10000);
  static void MoveTo(int x, int y);
  static void Press(unsigned button);
  static void Key(KeySym key);

  static std::unique_ptr<XServer> server_;
  static std::string display_;  // ":N"
  static ::Display* x_;
  std::filesystem::path work_;
};

}  // namespace testing_support
