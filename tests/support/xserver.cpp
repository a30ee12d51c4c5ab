/*
 * Runs one Xvfb process for a whole test suite and drives its windows over a single Xlib
 * connection. The server's start yields a display number, from which the connection is opened; the
 * window searches, key presses and pointer events then go through that connection, held in static
 * fixture state. Waiting is done by polling the window tree. A separate check looks through /proc
 * for a process that would collide with the one a test starts, which matters only when no private
 * network namespace could be made.
 */
#include "support/xserver.h"

#include <sched.h>
#include <signal.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace testing_support {

// Failure has two shapes, which SetUp tells apart: null (no executable Xvfb) skips the test, while
// an object whose Display() is null fails it.
std::unique_ptr<XServer> XServer::Start(const std::string& screen) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
  // Xlib's default handler ends the process on a protocol error. A window can vanish between being
  // listed and being queried, so errors are swallowed, for every connection of this process.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  std::unique_ptr<XServer> s(new XServer);
  s->server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                                screen, "-nolisten", "tcp", "-noreset"});
  const std::string number = s->server_->ReadLine(60000);
  if (number.empty()) return s;
  s->name_ = ":" + number;
  s->x_ = XOpenDisplay(s->name_.c_str());
  return s;
}

XServer::~XServer() {
  // Close the connection while the server still runs: Xlib treats a lost server as fatal and exits
  // the process.
  if (x_) XCloseDisplay(x_);
  // Asked to end, Xvfb removes its socket and lock files; killed, it would
  // leave them behind in /tmp.
  if (server_) {
    server_->Kill(SIGTERM);
    if (server_->Wait(5000) == -1) server_->Kill(SIGKILL);
  }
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
  // Xlib hands back 32-bit property items as an array of long, whatever the size of long, hence
  // the cast. A window without the property gives n == 0 and pid stays -1.
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data && n == 1)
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
  // XQueryTree lists children from the bottom of the stack up, so of two matching siblings the
  // lower one is found. A child that has gone yields 0 and the search moves on.
  for (unsigned i = 0; i < n && !found; ++i) found = FindViewable(x, match, kids[i]);
  if (kids) XFree(kids);
  return found;
}

void SendKey(::Display* x, KeySym key) {
  // Only the key is sent, no modifier: XK_a and XK_A usually share a keycode and so arrive alike.
  const KeyCode code = XKeysymToKeycode(x, key);
  XTestFakeKeyEvent(x, code, True, 0);
  XTestFakeKeyEvent(x, code, False, 0);
  XFlush(x);
}

namespace {

std::string Link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

}  // namespace

bool EnterOwnNetwork() {
  // The static runs unshare once and keeps its answer, failure included. It moves the calling
  // thread, and threads or children made later inherit the namespace, so call it before starting
  // them.
  static const bool entered = ::unshare(CLONE_NEWNET) == 0;
  return entered;
}

std::string BossInTheWay() {
  if (EnterOwnNetwork()) return {};
  const std::string ours = Link("/proc/self/ns/net");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    // "pid (comm) state ...": a zombie holds no claim.
    const size_t close = line.rfind(')');
    // The last ')' is sought because a command name may itself hold one. In "412 (boss) S 1" close
    // is 9 and the state is at 11, close + 2.
    if (line.find(" (boss) ") == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    struct stat owner {};
    if (::stat(e.path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    // Abstract socket names are separate in each network namespace, so a boss in another one
    // cannot collide.
    if (Link(e.path() / "ns/net") != ours) continue;
    return "another boss of this user runs (pid " + e.path().filename().string() +
           ") and this test cannot have a network namespace of its own: ours would end at once as a second copy";
  }
  return {};
}

std::unique_ptr<XServer> OnXServer::server_;
std::string OnXServer::display_;
::Display* OnXServer::x_ = nullptr;

void OnXServer::SetUpTestSuite() {
  EnterOwnNetwork();
  server_ = XServer::Start();
  if (!server_) return;
  display_ = server_->Name();
  x_ = server_->Display();
}

void OnXServer::TearDownTestSuite() {
  // x_ is only borrowed from server_, so it is cleared before the reset closes the connection.
  x_ = nullptr;
  display_.clear();
  server_.reset();
}

void OnXServer::SetUp() {
  if (!server_) GTEST_SKIP() << "no Xvfb here (Debian's xvfb package)";
  ASSERT_NE(x_, nullptr) << "Xvfb did not start";
  // The keyboard follows the pointer, as on a server just started: a window
  // of an earlier test may have taken the focus and left it on nothing.
  XSetInputFocus(x_, PointerRoot, RevertToPointerRoot, CurrentTime);
  // Waits until the server has handled the focus change, so the test's first key cannot overtake
  // it.
  XSync(x_, False);
  std::string dir = (std::filesystem::temp_directory_path() / "w31_x_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
  work_ = dir;
}

void OnXServer::TearDown() {
  // gtest calls TearDown even after SetUp skipped or failed; work_ is set last there, so empty
  // means no directory was made.
  if (work_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(work_, ec);
}

Window OnXServer::Named(const std::string& title) {
  return FindViewable(x_, [&title](Window w) { return WindowName(x_, w) == title; });
}

Window OnXServer::WaitForNamed(const std::string& title, int timeout_ms) {
  // Counts only the sleeps, so the real wait can be somewhat longer: 10000 gives 500 looks, and 0
  // gives none.
  for (int t = 0; t < timeout_ms; t += 20) {
    if (const Window w = Named(title)) return w;
    ::usleep(20000);
  }
  return 0;
}

bool OnXServer::WaitUntilGone(const std::string& title, int timeout_ms) {
  for (int t = 0; t < timeout_ms; t += 20) {
    // Also true at once for a window that never appeared or is merely unmapped.
    if (!Named(title)) return true;
    ::usleep(20000);
  }
  return false;
}

void OnXServer::MoveTo(int x, int y) {
  // Screen -1 means the one the pointer is on; x and y are root coordinates.
  XTestFakeMotionEvent(x_, -1, x, y, 0);
  XFlush(x_);
}

void OnXServer::Press(unsigned button) {
  // The click lands wherever the pointer is, so call MoveTo first; requests on one connection are
  // handled in order.
  XTestFakeButtonEvent(x_, button, True, 0);
  XTestFakeButtonEvent(x_, button, False, 0);
  XFlush(x_);
}

void OnXServer::Key(KeySym key) { SendKey(x_, key); }

}  // namespace testing_support
