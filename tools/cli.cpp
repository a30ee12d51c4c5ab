#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

long Integer(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno || *end || v < lo || v > hi)
    throw BadValue("takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
                   text + "'");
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

const char* Version() { return W31_VERSION; }

namespace {
std::string g_program;  // for the check of standard output at exit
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

bool StandardOutputClosed() { return g_stdoutClosed; }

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
  options_.push_back({std::move(name), shortName, "", std::move(help),
                      [seen = std::move(seen)](const std::string&) { seen(); }});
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
  const fs::path file(name);
  std::error_code ec;
  const std::string what = "--" + option + " " + name;
  const fs::file_status st = fs::status(file, ec);  // through symbolic links
  // Not there is for below; any other failure (a name too long, a folder
  // that may not be searched) is the system's reason.
  if (ec && st.type() == fs::file_type::none) Fail(what + " cannot be written: " + ec.message());
  if (fs::is_directory(st)) Fail(what + " is a directory");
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
  if (!EndsIn(name, suffix) && !fs::is_fifo(st) && !fs::is_character_file(st))
    Fail("--" + option + " takes a file name ending in " + suffix + ", not '" + name + "'");
  CheckWritable(option, name);
}

void Parser::CheckWavOutput(const std::string& option, const std::string& name) const {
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
    if (left.size() < 24) left.resize(24, ' ');
    else left += "\n" + std::string(24, ' ');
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
