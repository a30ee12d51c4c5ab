#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace cli {

long Integer(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno || *end || v < lo || v > hi)
    throw BadValue("takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + text +
                   "'");
  return v;
}

namespace {
// A bound as a person writes it: 1000000, not 1e+06.
std::string Plain(double v) {
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

double Real(const std::string& text, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno || *end || !std::isfinite(v) || v < lo || v > hi)
    throw BadValue("takes a number from " + Plain(lo) + " to " + Plain(hi) + ", not '" + text + "'");
  return v;
}

const char* const kSecondsRange = "0.01 to 86400, in decimal";

double Seconds(const std::string& text) {
  // Digits with at most one point, and a digit somewhere: what strtod takes
  // besides (hex, exponents, inf, a sign, leading spaces) is refused here.
  size_t digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++points;
    else
      digits = 0, points = 2;  // anything else refuses the whole
  }
  const double v = digits && points <= 1 ? std::strtod(text.c_str(), nullptr) : -1;
  if (!(v >= kMinSeconds && v <= kMaxSeconds))
    throw BadValue("takes seconds from " + std::string(kSecondsRange) + " (such as 2.5), not '" + text + "'");
  return v;
}

const char* Version() { return W31_VERSION; }

namespace {
std::string g_program;        // for the check of standard output at exit
bool g_stdoutClosed = false;  // descriptor 1 was closed at the start
bool g_stdoutSaid = false;    // its failure has been handed to the program

// At exit, what went to standard output must have reached it: a full disk
// or a closed pipe is an error, not a success.
void CheckStandardOutput() {
  if (g_stdoutSaid) return;
  const std::string failure = StandardOutputFailure();
  if (failure.empty()) return;
  std::fprintf(stderr, "%s: %s\n", g_program.c_str(), failure.c_str());
  _exit(1);
}
}  // namespace

namespace {
std::string g_stdoutOwner;  // the option that writes standard output ("--out -")
std::string g_stdinOwner;   // what reads standard input
Verbosity g_verbosity = Verbosity::kNormal;
bool g_progressShown = false;  // a progress line is on the terminal, unwiped

double Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}
}  // namespace

bool StandardOutputClosed() { return g_stdoutClosed; }

Verbosity CurrentVerbosity() { return g_verbosity; }

std::FILE* ReportStream() { return g_stdoutOwner.empty() ? stdout : stderr; }

void Say(Verbosity at, const char* format, ...) {
  if (g_verbosity < at) return;
  std::string line = g_program + ": ";
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  line += buf;
  std::fprintf(stderr, "%s%s\n", g_progressShown ? "\n" : "", line.c_str());
  g_progressShown = false;
}

void SayStopped(int signal, double seconds, const std::string& done) {
  const char* name = sigabbrev_np(signal);
  std::fprintf(stderr, "%s%s: stopped by SIG%s after %.2f s%s%s\n", g_progressShown ? "\n" : "", g_program.c_str(),
               name ? name : std::to_string(signal).c_str(), seconds, done.empty() ? "" : "; ", done.c_str());
  g_progressShown = false;
}

namespace {
std::atomic<const char*> g_done{nullptr};  // what EndOnSignal's line says was done
double g_started = Now();                  // for the time a signal's line gives

// Appends text to a line being built in a signal handler.
void Append(char* line, size_t* n, size_t cap, const char* text) {
  while (*text && *n + 1 < cap) line[(*n)++] = *text++;
}

void EndNow(int signal) {
  char line[512];
  size_t n = 0;
  if (g_progressShown) Append(line, &n, sizeof line, "\n");
  Append(line, &n, sizeof line, g_program.c_str());
  Append(line, &n, sizeof line, ": stopped by SIG");
  const char* name = sigabbrev_np(signal);
  Append(line, &n, sizeof line, name ? name : "?");
  // The time in hundredths, by hand: nothing here may allocate or lock.
  const long hundredths = static_cast<long>((Now() - g_started) * 100);
  char digits[24];
  int d = 0;
  for (long v = hundredths; d < 4 || v; v /= 10) {
    digits[d++] = static_cast<char>('0' + v % 10);
    if (d == 2) digits[d++] = '.';
  }
  char time[32];
  int t = 0;
  while (d) time[t++] = digits[--d];
  time[t] = 0;
  Append(line, &n, sizeof line, " after ");
  Append(line, &n, sizeof line, time);
  Append(line, &n, sizeof line, " s");
  if (const char* done = g_done.load()) {
    Append(line, &n, sizeof line, "; ");
    Append(line, &n, sizeof line, done);
  }
  line[n++] = '\n';
  [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line, n);
  _exit(128 + signal);
}
}  // namespace

void EndOnSignal(const char* done) {
  // Each text stays where it is, never destroyed: the handler may read the
  // last one while exit runs, after the static objects have gone.
  static auto* texts = new std::deque<std::string>;
  texts->emplace_back(done);
  g_done.store(texts->back().c_str());
  struct sigaction sa {};
  sa.sa_handler = EndNow;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

ScratchFile::~ScratchFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

bool ScratchFile::Make(const std::string& prefix, const std::string& what, std::string* error) {
  const char* dir = std::getenv("TMPDIR");
  std::string t = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
  const int fd = ::mkstemp(t.data());
  if (fd < 0) {
    *error = "cannot make a file for " + what + " in " + t.substr(0, t.rfind('/')) + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  path = t;
  return true;
}

std::string IsADirectory(const std::string& what) { return what + " is a directory, not a file"; }

Progress::Progress() : on_(g_verbosity != Verbosity::kQuiet && ::isatty(STDERR_FILENO)), start_(Now()), last_(start_) {}

Progress::~Progress() { End(); }

bool Progress::Due() {
  if (!on_) return false;
  const double now = Now();
  if (now - start_ < 1 || now - last_ < 0.2) return false;
  last_ = now;
  return true;
}

void Progress::Show(const std::string& line) {
  if (!on_) return;
  std::string text = "\r" + g_program + ": " + line;
  const size_t width = text.size();
  if (width < width_) text += std::string(width_ - width, ' ');  // over the longer line before
  width_ = width;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  shown_ = g_progressShown = true;
}

void Progress::End() {
  if (!shown_) return;
  // Wiped, so that what follows starts a clean line.
  std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(stderr);
  shown_ = g_progressShown = false;
}

std::string StandardOutputFailure() {
  if (g_stdoutSaid) return "";
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return "";
  int e = flushed ? 0 : errno;
  // A write that failed earlier left only the stream's error flag: a pipe
  // whose reader has gone still shows as one.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (!e && ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) e = EPIPE;
  g_stdoutSaid = true;
  return std::string("cannot write to standard output: ") + (e ? std::strerror(e) : "a write failed");
}

Parser::Parser(std::string program, std::string operands, std::string summary)
    : program_(std::move(program)), operands_(std::move(operands)), summary_(std::move(summary)) {}

Parser& Parser::Flag(std::string name, char shortName, std::string help, std::function<void()> seen) {
  options_.push_back(
      {std::move(name), shortName, "", std::move(help), [seen = std::move(seen)](const std::string&) { seen(); }});
  return *this;
}

Parser& Parser::Flag(std::string name, char shortName, std::string help, bool* set) {
  return Flag(std::move(name), shortName, std::move(help), [set] { *set = true; });
}

Parser& Parser::Value(std::string name, std::string metavar, std::string help,
                      std::function<void(const std::string&)> take) {
  return Value(std::move(name), 0, std::move(metavar), std::move(help), std::move(take));
}

Parser& Parser::Value(std::string name, char shortName, std::string metavar, std::string help,
                      std::function<void(const std::string&)> take) {
  options_.push_back({std::move(name), shortName, std::move(metavar), std::move(help), std::move(take)});
  return *this;
}

Parser& Parser::Operands(size_t min, size_t max) {
  minOperands_ = min;
  maxOperands_ = max;
  return *this;
}

Parser& Parser::Verbose(std::string quietHelp, std::string verboseHelp) {
  Flag("quiet", 'q', quietHelp.empty() ? "say nothing but errors: no progress line, no report at the end" : quietHelp,
       [] { g_verbosity = Verbosity::kQuiet; });
  const char* const steps = "also say each step on standard error: what is read and\nwritten, and where";
  Flag("verbose", 'v', verboseHelp.empty() ? steps : verboseHelp, [] { g_verbosity = Verbosity::kVerbose; });
  return *this;
}

Parser& Parser::Footer(std::string text) {
  footer_ = std::move(text);
  return *this;
}

const Parser::Option* Parser::Find(const std::string& name) const {
  for (const Option& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

const Parser::Option* Parser::FindShort(char c) const {
  for (const Option& o : options_)
    if (o.shortName == c) return &o;
  return nullptr;
}

void Parser::Fail(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), message.c_str());
  std::exit(1);
}

void Parser::NeedStandardOutput(const std::string& what) const {
  if (g_stdoutClosed) Fail("standard output is closed: nowhere to write " + what);
}

void Parser::ClaimStandardOutput(const std::string& option, const std::string& result) const {
  const std::string what = "--" + option + " -";
  if (!g_stdoutOwner.empty() && g_stdoutOwner != what)
    Fail(g_stdoutOwner + " and " + what + " both write to standard output");
  NeedStandardOutput(result.empty() ? "what " + what + " writes" : result);
  g_stdoutOwner = what;
}

void Parser::ClaimStandardInput(const std::string& what) const {
  if (!g_stdinOwner.empty()) Fail(g_stdinOwner + " and " + what + " both read standard input");
  g_stdinOwner = what;
}

void Parser::CheckReadable(const std::string& what, const std::string& name) const {
  if (name == "-") return ClaimStandardInput(what);
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec)) Fail(IsADirectory(what));
  // Not opened: a FIFO's writer would be let through by an open and then
  // find no reader.
  if (::access(name.c_str(), R_OK) != 0) Fail(what + " cannot be read: " + std::strerror(errno));
}

namespace {

// Where a file opened for writing at path would be created: path itself, or
// the end of the chain of symbolic links that starts there.
std::filesystem::path CreatedAt(std::filesystem::path path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;
}

}  // namespace

void Parser::CheckWritable(const std::string& option, const std::string& name) const {
  namespace fs = std::filesystem;
  if (name == "-") return ClaimStandardOutput(option);
  const fs::path file(name);
  std::error_code ec;
  const std::string what = "--" + option + " " + name;
  const fs::file_status st = fs::status(file, ec);  // through symbolic links
  // Not there is for below; any other failure (a name too long, a folder
  // that may not be searched) is the system's reason.
  if (ec && st.type() == fs::file_type::none) Fail(what + " cannot be written: " + ec.message());
  if (fs::is_directory(st)) Fail(IsADirectory(what));
  // A file that is there is written in place (a device, a pipe, a file in a
  // folder we may not add to); one that is not needs its folder.
  if (fs::exists(st)) {
    if (!fs::is_regular_file(st) && !fs::is_fifo(st) && !fs::is_character_file(st))
      Fail(what + " is not a file, FIFO or character device");
    if (::access(file.c_str(), W_OK) != 0) Fail(what + " cannot be written: " + std::strerror(errno));
    return;
  }
  const fs::path created = CreatedAt(file);
  const fs::path dir = created.has_parent_path() ? created.parent_path() : fs::path(".");
  const fs::file_status folder = fs::status(dir, ec);
  if (ec && folder.type() == fs::file_type::none) Fail(what + " cannot be written: " + ec.message());
  if (!fs::is_directory(folder)) Fail(what + " cannot be written: no directory " + dir.string());
  if (::access(dir.c_str(), W_OK | X_OK) != 0) Fail(what + " cannot be written: " + std::strerror(errno));
}

void Parser::CheckOutput(const std::string& option, const std::string& name, const std::string& suffix) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(name, ec);
  if (name != "-" && !EndsIn(name, suffix) && !fs::is_fifo(st) && !fs::is_character_file(st))
    Fail("--" + option + " takes a file name ending in " + suffix + ", not '" + name + "'");
  CheckWritable(option, name);
}

void Parser::CheckWavOutput(const std::string& option, const std::string& name) const {
  if (name == "-") return ClaimStandardOutput(option, "the WAV (--" + option + " -)");
  CheckOutput(option, name, ".wav");
}

bool EndsIn(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t k = 0; k < suffix.size(); ++k) {
    const auto a = static_cast<unsigned char>(name[name.size() - suffix.size() + k]);
    if (std::tolower(a) != std::tolower(static_cast<unsigned char>(suffix[k]))) return false;
  }
  return true;
}

bool IsWavName(const std::string& name) { return EndsIn(name, ".wav"); }

void OpenStandardDescriptors(const char* nullDevice) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) g_stdoutClosed = true;
    // The lowest free descriptor is fd: those below it are open by now.
    int got = ::open(nullDevice, fd == 0 ? O_RDONLY : O_WRONLY);
    struct stat st {};
    if (got >= 0 && (::fstat(got, &st) != 0 || !S_ISCHR(st.st_mode))) {
      ::close(got);  // not the null device (a file put in its place): keep nothing of ours from it
      got = -1;
    }
    if (got < 0) got = ::open("/", O_PATH);  // held, but nothing is read or written through it
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

std::string Parser::Help() const {
  std::string h = "usage: " + program_ + (options_.empty() ? "" : " [options]") +
                  (operands_.empty() ? "" : " " + operands_) + "\n" + summary_ + "\n\noptions:\n";
  auto line = [&h](std::string left, const std::string& help) {
    left = "  " + left;
    if (left.size() < 24)
      left.resize(24, ' ');
    else
      left += "\n" + std::string(24, ' ');
    // Continuation lines of a help text line up under its first line.
    std::string text;
    for (char c : help) text += c == '\n' ? std::string("\n") + std::string(24, ' ') : std::string(1, c);
    h += left + text + "\n";
  };
  for (const Option& o : options_) {
    std::string left = o.shortName ? std::string("-") + o.shortName + ", --" + o.name : "--" + o.name;
    if (!o.metavar.empty()) left += " " + o.metavar;
    line(left, o.help);
  }
  line("-h, --help", "show this help and exit");
  line("--version", "show the version and exit");
  if (!footer_.empty()) h += "\n" + footer_ + (footer_.back() == '\n' ? "" : "\n");
  return h;
}

std::vector<std::string> Parser::Parse(int argc, char** argv) const {
  if (g_program.empty()) std::atexit(CheckStandardOutput);
  g_program = program_;
  // Help and version win over anything else on the line, so that they never
  // start work and never fail on another option.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      NeedStandardOutput("the help");
      std::fputs(Help().c_str(), stdout);
      std::exit(0);
    }
    if (a == "--version") {
      NeedStandardOutput("the version");
      std::printf("%s %s\n", program_.c_str(), Version());
      std::exit(0);
    }
    // Skip the value of an option that takes one, so "--out --help" stays a file name.
    if (a.size() > 2 && a.compare(0, 2, "--") == 0 && a.find('=') == std::string::npos) {
      const Option* o = Find(a.substr(2));
      if (o && !o->metavar.empty()) ++i;
    } else if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
      const Option* o = FindShort(a[1]);
      if (o && !o->metavar.empty()) ++i;
    }
  }

  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const Option* o = nullptr;
    std::string shown = a, value;
    bool hasValue = false;
    if (a.compare(0, 2, "--") == 0) {
      const size_t eq = a.find('=');
      shown = a.substr(0, eq);
      o = Find(shown.substr(2));
      if (eq != std::string::npos) hasValue = true, value = a.substr(eq + 1);
    } else if (a.size() == 2) {
      o = FindShort(a[1]);
    }
    // --help and --version, answered above, take no value either.
    if (!o && hasValue && (shown == "--help" || shown == "--version")) Fail(shown + " takes no value");
    if (!o) Fail("unknown option '" + shown + "' (see " + program_ + " --help)");
    const std::string name = "--" + o->name;
    if (o->metavar.empty()) {
      if (hasValue) Fail(name + " takes no value");
    } else if (!hasValue) {
      if (i + 1 >= argc) Fail(name + " needs a value (" + o->metavar + ")");
      value = argv[++i];
    }
    try {
      o->take(value);
    } catch (const BadValue& e) {
      Fail(name + " " + e.what());
    }
  }
  if (operands.size() < minOperands_)
    Fail(operands_.empty() ? "takes no arguments" : "needs " + operands_ + " (see " + program_ + " --help)");
  if (operands.size() > maxOperands_) Fail("unexpected argument '" + operands[maxOperands_] + "'");
  return operands;
}

}  // namespace cli
