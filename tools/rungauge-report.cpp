// rungauge-report: RUNGAUGE's logs as pictures. One log gives an SVG bar
// chart of its named regions' shares; two or more give the same regions side
// by side, one bar per log, with the change from the first to the last;
// --text prints that comparison as a table; --timeline draws a w31-host
// timeline (one row a second of the shares) as stacked areas over time.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "rgaugelog.h"

namespace {

constexpr const char* kProgram = "rungauge-report";

// Distinct colours for logs and regions, in order.
const char* const kColours[] = {"#3b6fb6", "#e08a2c", "#4a9a4a", "#c8443c", "#8a63b8",
                                "#8c6a4f", "#d070b0", "#7a7a7a", "#b0b030", "#30b0c0"};
const char* Colour(size_t k) { return kColours[k % std::size(kColours)]; }

struct Options {
  std::vector<std::string> logs;
  std::string out, timeline;
  bool text = false;
};

// Text as SVG character data: the markup characters escaped, bytes that are
// not UTF-8 (a path may hold any) shown as U+FFFD, controls as '?'.
std::string Xml(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    for (size_t k = 1; n && k < n; ++k)
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) >> 6) != 2) n = 0;
    if (n == 0) {
      o += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else if (c < 0x20 || c == 0x7F) o += '?';
    else o.append(s, i, n);
    i += n;
  }
  return o;
}

std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

class Svg {
 public:
  Svg(int width, int height) : w_(width), h_(height) {}
  void Text(double x, double y, const std::string& s, int size = 13, const char* anchor = "start",
            const char* weight = "normal", const char* fill = "#202020") {
    body_ += "<text x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" font-size=\"" + std::to_string(size) +
             "\" text-anchor=\"" + anchor + "\" font-weight=\"" + weight + "\" fill=\"" + fill + "\">" + Xml(s) +
             "</text>\n";
  }
  void Rect(double x, double y, double w, double h, const char* fill) {
    body_ += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 1) + "\" width=\"" + Fixed(std::max(w, 0.0), 1) +
             "\" height=\"" + Fixed(h, 1) + "\" fill=\"" + fill + "\"/>\n";
  }
  void Line(double x1, double y1, double x2, double y2, const char* stroke = "#c8c8c8") {
    body_ += "<line x1=\"" + Fixed(x1, 1) + "\" y1=\"" + Fixed(y1, 1) + "\" x2=\"" + Fixed(x2, 1) + "\" y2=\"" +
             Fixed(y2, 1) + "\" stroke=\"" + stroke + "\" stroke-width=\"1\"/>\n";
  }
  void Polygon(const std::vector<std::pair<double, double>>& points, const char* fill) {
    body_ += "<polygon fill=\"" + std::string(fill) + "\" points=\"";
    for (const auto& [x, y] : points) body_ += Fixed(x, 1) + "," + Fixed(y, 1) + " ";
    body_ += "\"/>\n";
  }
  std::string Document() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(w_) + "\" height=\"" + std::to_string(h_) + "\" viewBox=\"0 0 " + std::to_string(w_) + " " +
           std::to_string(h_) + "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n" +
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" + body_ + "</svg>\n";
  }

 private:
  int w_, h_;
  std::string body_;
};

// A log as the report uses it: its path on the command line, and its rows.
struct Read {
  std::string path;
  rgaugelog::Log log;
};

std::vector<Read> ReadLogs(const std::vector<std::string>& paths) {
  std::vector<Read> out;
  for (const std::string& p : paths) {
    Read r{p == "-" ? "standard input" : p, {}};
    std::string error;
    if (!rgaugelog::ReadFile(p, &r.log, &error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      std::exit(1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Every region named in any log, by name, in the order the logs list them;
// share[region][log] in percent, -1 where a log has no such row.
struct Table {
  std::vector<std::string> regions;
  std::vector<std::vector<int>> share;
};

Table Compare(const std::vector<Read>& logs) {
  Table t;
  for (size_t l = 0; l < logs.size(); ++l) {
    for (const rgaugelog::Row& row : logs[l].log.rows) {
      const auto it = std::find(t.regions.begin(), t.regions.end(), row.name);
      const size_t k = static_cast<size_t>(it - t.regions.begin());
      if (it == t.regions.end()) t.regions.push_back(row.name), t.share.emplace_back(logs.size(), -1);
      t.share[k][l] = static_cast<int>(row.percent);
    }
  }
  return t;
}

std::string Summary(const rgaugelog::Log& log) {
  return "tick " + std::to_string(log.granularityMs) + " ms, " + Fixed(log.seconds, 2) + " s (" +
         std::to_string(log.ticks) + " ticks)";
}

std::string Change(const std::vector<int>& shares) {
  // A region named in only one of the two ends has no change to show.
  if (shares.front() < 0) return "new";
  if (shares.back() < 0) return "gone";
  const int d = shares.back() - shares.front();
  return (d > 0 ? "+" : d < 0 ? "\xE2\x88\x92" : "\xC2\xB1") + std::to_string(std::abs(d)) + " pts";
}

// The chart: a title per log, then per region a group of bars (one a log)
// on a 0 to 100 % scale, its shares at the bars' ends and, for two logs or
// more, the change from the first to the last.
std::string Chart(const std::vector<Read>& logs, const Table& t) {
  const size_t n = logs.size();
  const double left = 170, scale = 500, bar = 18, gap = 14;
  const double head = 40 + 20.0 * static_cast<double>(n) + 36;
  const double group = bar * static_cast<double>(n) + gap;
  const int height = static_cast<int>(head + group * static_cast<double>(t.regions.size()) + 70);
  Svg svg(820, height);
  svg.Text(20, 30, n == 1 ? "RUNGAUGE profile: " + logs[0].path : "RUNGAUGE profiles compared", 17, "start", "bold");
  for (size_t l = 0; l < n; ++l) {
    const double y = 52 + 20.0 * static_cast<double>(l);
    if (n > 1) svg.Rect(20, y - 11, 12, 12, Colour(l));
    svg.Text(n > 1 ? 38 : 20, y, (n > 1 ? logs[l].path + ": " : "") + Summary(logs[l].log), 12);
  }
  const double top = head - 10, bottom = head + group * static_cast<double>(t.regions.size());
  for (int p = 0; p <= 100; p += 25) {
    const double x = left + scale * p / 100;
    svg.Line(x, top, x, bottom);
    svg.Text(x, bottom + 16, std::to_string(p) + " %", 11, "middle");
  }
  svg.Text(left + scale / 2, bottom + 36, "share of the ticks charged to all regions (unnamed regions not shown)", 11,
           "middle", "normal", "#505050");
  for (size_t k = 0; k < t.regions.size(); ++k) {
    const double y0 = head + group * static_cast<double>(k);
    svg.Text(left - 10, y0 + group / 2 - 2, t.regions[k].empty() ? "(no name)" : t.regions[k], 13, "end");
    for (size_t l = 0; l < n; ++l) {
      const int s = t.share[k][l];
      const double y = y0 + bar * static_cast<double>(l);
      svg.Rect(left, y, scale * std::max(s, 0) / 100, bar - 3, Colour(n > 1 ? l : 0));
      svg.Text(left + scale * std::max(s, 0) / 100 + 6, y + bar - 6, s < 0 ? "not in this log" : std::to_string(s) + " %",
               11);
    }
    if (n > 1) svg.Text(800, y0 + group / 2 - 2, Change(t.share[k]), 12, "end", "bold");
  }
  return svg.Document();
}

// A region's name on the terminal: a line break or other control in it (the
// host's name goes into the log as it was given) shown as '?', as the chart
// shows it.
std::string Printable(std::string name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return name;
}

std::string TextTable(const std::vector<Read>& logs, const Table& t) {
  std::string o;
  char line[512];
  for (size_t l = 0; l < logs.size(); ++l)
    o += "log " + std::to_string(l + 1) + ": " + logs[l].path + " (" + Summary(logs[l].log) + ")\n";
  std::snprintf(line, sizeof line, "\n%-16s", "region");
  o += line;
  for (size_t l = 0; l < logs.size(); ++l) std::snprintf(line, sizeof line, " %7s", ("log " + std::to_string(l + 1)).c_str()), o += line;
  o += logs.size() > 1 ? "   change\n" : "\n";
  for (size_t k = 0; k < t.regions.size(); ++k) {
    std::snprintf(line, sizeof line, "%-16s", Printable(t.regions[k]).c_str());
    o += line;
    for (int s : t.share[k]) std::snprintf(line, sizeof line, " %7s", s < 0 ? "-" : (std::to_string(s) + " %").c_str()), o += line;
    if (logs.size() > 1) {
      std::string change = Change(t.share[k]);
      if (change.rfind("\xE2\x88\x92", 0) == 0) change.replace(0, 3, "-");
      if (change.rfind("\xC2\xB1", 0) == 0) change.replace(0, 2, " ");
      std::snprintf(line, sizeof line, " %8s", change.c_str());
      o += line;
    }
    o += "\n";
  }
  return o;
}

// A timeline: a header "seconds,ticks,NAME,..." and rows of numbers (a
// timeline of an earlier w31-host has no ticks column).
struct Timeline {
  std::vector<std::string> regions;
  bool hasTicks = false;
  std::vector<double> seconds;
  std::vector<std::vector<double>> share;  // [row][region]
};

std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
    else if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

[[noreturn]] void BadTimeline(const std::string& path, size_t line, const std::string& why) {
  std::fprintf(stderr, "%s: %s:%zu: %s\n", kProgram, path.c_str(), line, why.c_str());
  std::exit(1);
}

Timeline ReadTimeline(const std::string& given) {
  const std::string path = given == "-" ? "standard input" : given;
  std::ifstream file;
  if (given != "-") file.open(given, std::ios::binary);
  std::istream& f = given == "-" ? std::cin : file;
  if (!f) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  Timeline t;
  std::string line;
  size_t n = 0;
  while (std::getline(f, line) && n < 1000000) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = CsvFields(line);
    if (n == 1) {
      if (cells.size() < 2 || cells[0] != "seconds") BadTimeline(path, n, "not a timeline: the header is not \"seconds,REGION,...\"");
      t.hasTicks = cells.size() > 2 && cells[1] == "ticks";
      t.regions.assign(cells.begin() + (t.hasTicks ? 2 : 1), cells.end());
      continue;
    }
    const size_t leading = t.hasTicks ? 2 : 1;
    if (cells.size() != t.regions.size() + leading)
      BadTimeline(path, n, "the row has not one value for each region and the time");
    std::vector<double> v;
    for (const std::string& c : cells) {
      char* end = nullptr;
      const double x = std::strtod(c.c_str(), &end);
      if (c.empty() || *end || !std::isfinite(x) || x < 0) BadTimeline(path, n, "'" + c + "' is not a number");
      v.push_back(x);
    }
    if (!t.seconds.empty() && v[0] <= t.seconds.back()) BadTimeline(path, n, "the time does not go forward");
    t.seconds.push_back(v[0]);
    t.share.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(leading), v.end());
  }
  if (n == 0) BadTimeline(path, 1, "empty, not a timeline");
  if (t.seconds.empty()) BadTimeline(path, n + 1, "the timeline has no rows");
  return t;
}

// Stacked areas: each row holds the shares of the second that ends at its
// time, drawn as a step from the row before.
std::string TimelineChart(const std::string& path, const Timeline& t) {
  const double left = 70, top = 60, width = 560, height = 320;
  const size_t shown = t.regions.size();
  Svg svg(820, static_cast<int>(std::max(top + height + 70, top + 22.0 * static_cast<double>(shown) + 20)));
  svg.Text(20, 30, "RUNGAUGE timeline: " + path, 17, "start", "bold");
  const double last = t.seconds.back();  // a session's last row may end within a second
  svg.Text(20, 48, Fixed(last, last == std::floor(last) ? 0 : 1) + " s, " + std::to_string(t.seconds.size()) +
                       " rows, each region's share of the ticks charged in each second", 12);
  const double span = t.seconds.back();
  auto X = [&](double s) { return left + width * s / span; };
  auto Y = [&](double p) { return top + height * (1 - std::min(p, 100.0) / 100); };
  std::vector<double> below(t.seconds.size(), 0);
  for (size_t k = 0; k < shown; ++k) {
    std::vector<std::pair<double, double>> upper, lower;
    for (size_t i = 0; i < t.seconds.size(); ++i) {
      const double from = i ? t.seconds[i - 1] : 0, to = t.seconds[i], above = below[i] + t.share[i][k];
      upper.push_back({X(from), Y(above)}), upper.push_back({X(to), Y(above)});
      lower.push_back({X(from), Y(below[i])}), lower.push_back({X(to), Y(below[i])});
      below[i] = above;
    }
    upper.insert(upper.end(), lower.rbegin(), lower.rend());
    svg.Polygon(upper, Colour(k));
    // The legend from the top down, as the areas stack.
    const double ly = top + 22.0 * static_cast<double>(shown - 1 - k);
    svg.Rect(left + width + 30, ly, 12, 12, Colour(k));
    svg.Text(left + width + 48, ly + 11, t.regions[k], 12);
  }
  for (int p = 0; p <= 100; p += 25) {
    svg.Line(left, Y(p), left + width, Y(p), "#ffffff");
    svg.Text(left - 8, Y(p) + 4, std::to_string(p) + " %", 11, "end");
  }
  // Time marks at whole multiples of 1, 2 or 5 times a power of ten, at most
  // ten of them.
  double step = 1;
  for (double base = 1; span / step > 10; base *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (span / step > 10) step = base * m;
  for (double s = 0; s <= span + 1e-9; s += step) {
    svg.Line(X(s), top + height, X(s), top + height + 5, "#505050");
    svg.Text(X(s), top + height + 18, Fixed(s, 0) + " s", 11, "middle");
  }
  svg.Text(left + width / 2, top + height + 40, "time since the session began", 11, "middle", "normal", "#505050");
  return svg.Document();
}

// Writes text to path through whatever it names; false, with errno, when
// the open, a write or the close failed.
bool WriteOut(const std::string& path, const std::string& text) {
  if (path == "-") {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
    if (!errno) errno = EIO;
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) error = errno ? errno : EIO;
  if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  errno = error;
  return error == 0;
}

Options ParseCommandLine(int argc, char** argv, cli::Parser* cmd) {
  Options o;
  cmd->Value("out", 'o', "FILE.svg", "where the chart goes ('-' for standard output)", [&o](const std::string& v) {
        if (v.empty()) throw cli::BadValue("needs a file name, not ''");
        o.out = v;
      })
      .Flag("text", 0, "print the shares and their change as a table instead", &o.text)
      .Value("timeline", "FILE.csv", "draw a w31-host --timeline file as stacked areas\n('-' reads standard input)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("needs a file name, not ''");
               o.timeline = v;
             })
      .Verbose("say nothing but errors (the chart or table is still made)",
               "also say each file read and where the result goes")
      .Operands(0, 64)
      .Footer(
          "One log gives a bar chart of its named regions' shares; two or more give the\n"
          "same regions side by side, one bar per log, with the change from the first to\n"
          "the last. A log it cannot read is one line naming the file and the line.\n"
          "A LOG of '-' is read from standard input (one of them at most).\n"
          "\n"
          "examples:\n"
          "  rungauge-report a.log -o a.svg\n"
          "  rungauge-report before.log after.log --text\n"
          "  rungauge-report --timeline session.csv -o session.svg");
  o.logs = cmd->Parse(argc, argv);
  if (!o.timeline.empty() && !o.logs.empty()) cmd->Fail("--timeline takes no log (got '" + o.logs[0] + "')");
  if (o.timeline.empty() && o.logs.empty()) cmd->Fail("needs a LOG, or --timeline FILE.csv (see rungauge-report --help)");
  if (o.text && !o.timeline.empty()) cmd->Fail("--text is for logs, not for --timeline");
  if (o.text && !o.out.empty()) cmd->Fail("--text prints on the terminal: it takes no --out");
  if (!o.text && o.out.empty()) cmd->Fail("needs --out FILE.svg for the chart (or --text for a table)");
  if (o.text) cmd->NeedStandardOutput("the table (--text)");
  for (const std::string& log : o.logs) cmd->CheckReadable(log, log);
  if (!o.timeline.empty()) cmd->CheckReadable("--timeline " + o.timeline, o.timeline);
  if (!o.out.empty()) cmd->CheckOutput("out", o.out, ".svg");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  cli::Parser cmd(kProgram, "[LOG...]", "Draws RUNGAUGE logs and w31-host timelines as SVG charts.");
  const Options o = ParseCommandLine(argc, argv, &cmd);
  cli::EndOnSignal("nothing written");
  std::string picture;
  if (!o.timeline.empty()) {
    picture = TimelineChart(o.timeline, ReadTimeline(o.timeline));
  } else {
    for (const std::string& log : o.logs) cli::Say(cli::Verbosity::kVerbose, "reading %s", log == "-" ? "standard input" : log.c_str());
    const std::vector<Read> logs = ReadLogs(o.logs);
    const Table t = Compare(logs);
    if (o.text) {
      std::fputs(TextTable(logs, t).c_str(), stdout);
      return 0;
    }
    picture = Chart(logs, t);
  }
  const std::string where = o.out == "-" ? "standard output" : o.out;
  cli::EndOnSignal(("the chart not all written to " + where).c_str());
  if (!WriteOut(o.out, picture)) cmd.Fail("cannot write " + where + ": " + std::strerror(errno));
  cli::Say(cli::Verbosity::kVerbose, "chart written to %s", where.c_str());
  return 0;
}
