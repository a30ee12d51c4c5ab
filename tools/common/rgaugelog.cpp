#include "rgaugelog.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rgaugelog {
namespace {

// No log is near this size: 32 rows of at most 150 bytes and a title that
// holds a path.
constexpr size_t kLargest = 1 << 20;

// Walks the text, counting lines as it goes.
class Cursor {
 public:
  explicit Cursor(const std::string& text) : t_(text) {}

  unsigned line() const { return line_; }
  bool AtEnd() const { return at_ == t_.size(); }
  bool Next(char c) const { return at_ < t_.size() && t_[at_] == c; }
  // Takes s when the text goes on with it.
  bool Take(const char* s) {
    const size_t n = std::strlen(s);
    if (t_.compare(at_, n, s) != 0) return false;
    Skip(n);
    return true;
  }
  // Takes one or more decimal digits (at least min of them) into *value.
  bool Digits(size_t min, unsigned long* value) {
    size_t n = 0;
    while (at_ + n < t_.size() && t_[at_ + n] >= '0' && t_[at_ + n] <= '9') ++n;
    if (n < min || n > 10) return false;
    *value = std::strtoul(t_.substr(at_, n).c_str(), nullptr, 10);
    at_ += n;
    return true;
  }
  // n characters as the writer formatted them: each line feed in them went
  // out as CR LF (a CR of their own stays a lone CR before it), so a CR LF
  // counts as one character here and reads back as the line feed.
  bool Written(size_t n, std::string* out) {
    std::string taken;
    size_t at = at_;
    for (; taken.size() < n && at < t_.size(); ++at) {
      if (t_[at] == '\r' && at + 1 < t_.size() && t_[at + 1] == '\n') ++at;
      taken += t_[at];
    }
    if (taken.size() < n) return false;
    Skip(at - at_);
    *out = std::move(taken);
    return true;
  }
  // n bytes as they stand, whatever they are.
  bool Raw(size_t n, std::string* out) {
    if (t_.size() - at_ < n) return false;
    *out = t_.substr(at_, n);
    Skip(n);
    return true;
  }
  size_t Count(char c) {
    size_t n = 0;
    while (Next(c)) ++at_, ++n;
    return n;
  }
  bool EndLine() { return Take("\r\n"); }

 private:
  void Skip(size_t n) {
    for (size_t i = at_; i < at_ + n; ++i)
      if (t_[i] == '\n') ++line_;
    at_ += n;
  }
  const std::string& t_;
  size_t at_ = 0;
  unsigned line_ = 1;
};

// One row; *region is its number once that much has been read, else -1.
// A name holds whatever the host gave, line feeds included.
bool TakeRow(Cursor& c, const Log& log, Row* row, long* seen) {
  unsigned long region = 0, percent = 0;
  std::string name;
  *seen = -1;
  if (!c.Take("#") || !c.Digits(2, &region)) return false;
  *seen = static_cast<long>(region);
  if (region > 31 || !c.Take(" ") || !c.Written(16, &name) || !c.Take(" [") || !c.Digits(3, &percent) ||
      !c.Take("%]: "))
    return false;
  if (!log.rows.empty() && region <= log.rows.back().region) return false;  // index order
  row->region = static_cast<unsigned>(region);
  row->name = name.substr(std::min(name.find_first_not_of(' '), name.size()));
  row->percent = static_cast<unsigned>(percent);
  row->bar = static_cast<unsigned>(c.Count('X'));
  return row->bar <= 100 && c.EndLine();
}

}  // namespace

bool Parse(const std::string& text, Log* out, unsigned* line, std::string* why) {
  Log log;
  Cursor c(text);
  auto fail = [&](const char* what) {
    *line = c.line();
    *why = what;
    return false;
  };
  if (!c.Take("Run Gauge Log [")) return fail("not a profile log: it does not begin \"Run Gauge Log [\"");
  // The path may hold anything, "]:" and line ends too; what follows it is
  // fixed and longer than any row, so its last match ends the title.
  const char* after = "]:\r\n\r\nProfile Tick Granularity = ";
  size_t end = text.rfind(after);
  if (end == std::string::npos || end < 15) end = text.find("]:\r\n", 15);
  if (end == std::string::npos) return fail("the title line does not end in \"]:\" and CR LF");
  c.Raw(end - 15, &log.title);
  // The writer sent every line feed of the path out as CR LF: undone here.
  for (size_t at = 0; (at = log.title.find("\r\n", at)) != std::string::npos; ++at) log.title.erase(at, 1);
  if (!c.Take("]:") || !c.EndLine() || !c.EndLine()) return fail("the title line is not followed by an empty line");
  unsigned long whole = 0, cents = 0;
  if (!c.Take("Profile Tick Granularity = ") || !c.Digits(1, &log.granularityMs) || !c.Take("ms") || !c.EndLine())
    return fail("not the period line (\"Profile Tick Granularity = Nms\")");
  if (!c.EndLine()) return fail("an empty line was expected");
  if (!c.Take("Profile Duration = ") || !c.Digits(1, &whole) || !c.Take(".") || !c.Digits(2, &cents) ||
      !c.Take(" seconds [") || !c.Digits(1, &log.ticks) || !c.Take(" ticks]") || !c.EndLine())
    return fail("not the duration line (\"Profile Duration = S.SS seconds [N ticks]\")");
  log.seconds = static_cast<double>(whole) + static_cast<double>(cents) / 100.0;
  if (!c.EndLine()) return fail("an empty line was expected");
  if (!c.Take("Profile Histogram:") || !c.EndLine() || !c.EndLine())
    return fail("not the histogram's header (\"Profile Histogram:\" and an empty line)");
  while (c.Next('#')) {
    Row row;
    long region = -1;
    if (!TakeRow(c, log, &row, &region)) {
      static const char kRow[] =
          "not a histogram row (\"#NN\", regions in order, a 16-column name, \"[PPP%]: \" and a bar)";
      if (region < 0) return fail(kRow);
      *line = c.line();
      *why = "region " + std::to_string(region) + ": " + kRow;
      return false;
    }
    log.rows.push_back(std::move(row));
  }
  if (!c.EndLine() || !c.EndLine()) return fail("the log does not end in two empty lines");
  if (!c.AtEnd()) return fail("text after the log's end");
  *out = std::move(log);
  return true;
}

std::string WhyShort(const std::string& path) {
  struct statvfs fs;
  // A file system of blocks (not proc or sysfs, which have none) with none
  // left for the writer.
  if (::statvfs(path.c_str(), &fs) == 0 && fs.f_blocks > 0 && fs.f_bavail == 0)
    return "no space left on its file system";
  return "";
}

bool ReadFile(const std::string& given, Log* out, std::string* error, std::string* bytes) {
  const bool standardInput = given == "-";
  const std::string path = standardInput ? "standard input" : given;
  const int fd = standardInput ? STDIN_FILENO : ::open(given.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  ssize_t got = 0;
  while (text.size() <= kLargest && ((got = ::read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)))
    if (got > 0) text.append(buf, static_cast<size_t>(got));
  const int readError = got < 0 ? errno : 0;
  if (!standardInput) ::close(fd);
  if (readError) {
    *error = path + ": " + std::strerror(readError);
    return false;
  }
  if (text.size() > kLargest) {
    *error = path + ": not a profile log (larger than any log)";
    return false;
  }
  if (text.empty()) {
    *error = path + ": empty, not a profile log";
    return false;
  }
  unsigned line = 0;
  std::string why;
  if (!Parse(text, out, &line, &why)) {
    *error = path + ":" + std::to_string(line) + ": " + why;
    return false;
  }
  if (bytes) *bytes = std::move(text);
  return true;
}

std::string Retitled(std::string bytes, const std::string& path, const std::string& title) {
  const std::string named = "[" + path + "]";
  if (const size_t at = bytes.find(named); at != std::string::npos && at < bytes.find('\n'))
    bytes.replace(at, named.size(), "[" + title + "]");
  return bytes;
}

uint32_t Budget(uint32_t maxSeconds, uint32_t granularityMs) {
  return granularityMs ? maxSeconds * 1000u / granularityMs : 0;
}

bool BudgetSpent(unsigned long ticks, uint32_t maxSeconds, uint32_t granularityMs) {
  return granularityMs != 0 && ticks == Budget(maxSeconds, granularityMs);
}

}  // namespace rgaugelog
