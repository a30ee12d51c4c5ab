// rungauge-report: RUNGAUGE's logs as pictures. One log gives an SVG bar
// chart of its named regions' shares; two or more give the same regions side
// by side, one bar per log, with the change from the first to the last;
// --text prints that comparison as a table; --timeline draws a w31-host
// timeline (one row a second of the shares) as stacked areas over time; a
// folded file of paths (w31-host --folded) gives a flame chart, or with
// --text the tree of total and own time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "rgaugelog.h"

namespace {

// Prefixes the messages this program prints itself, from ReadLogs, ReadTimeline and BadTimeline,
// and names the program to the command-line parser.
constexpr const char* kProgram = "rungauge-report";

// Distinct colours for logs and regions, in order.
const char* const kColours[] = {"#3b6fb6", "#e08a2c", "#4a9a4a", "#c8443c", "#8a63b8",
                                "#8c6a4f", "#d070b0", "#7a7a7a", "#b0b030", "#30b0c0"};
// Indexes past the table wrap round, so the eleventh log or region (k = 10) gets the first colour
// again. The modulo is needed because up to 64 logs are accepted and a timeline sets no limit on
// its regions.
const char* Colour(size_t k) { return kColours[k % std::size(kColours)]; }

struct Options {
  std::vector<std::string> logs;
  std::string out, timeline;
  std::vector<std::string> hide;
  double tickMs = 1;
  bool text = false;
};

bool Hidden(const Options& o, const std::string& name) {
  return std::find(o.hide.begin(), o.hide.end(), name) != o.hide.end();
}

// The words of a --hide note: "Idle" or "Idle and Overlay".
std::string HiddenList(const std::vector<std::string>& names) {
  std::string o;
  for (size_t k = 0; k < names.size(); ++k) o += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  return o;
}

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
    if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else if (c == '&')
      o += "&amp;";
    else if (c == '"')
      o += "&quot;";
    else if (c < 0x20 || c == 0x7F)
      o += '?';
    else
      o.append(s, i, n);
    i += n;
  }
  return o;
}

std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// A share to one decimal, with its ms: "46.1 % (9213 ms)".
std::string ShareMs(double percent, double ms) { return Fixed(percent, 1) + " % (" + Fixed(ms, 0) + " ms)"; }

// The width that text takes in the chart's sans-serif face, generously: a
// character of DejaVu Sans is at most 0.62 of the size wide on average in
// words (0.7 bold), so a chart as wide as this cuts nothing.
double TextWidth(const std::string& s, int size, bool bold = false) {
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return static_cast<double>(chars) * size * (bold ? 0.7 : 0.62);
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
  void Raw(const std::string& markup) { body_ += markup; }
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

// Standard input, read whole the first time it is wanted: a LOG of '-' is
// told a log or folded paths by its first line, then read from here. At most
// 64 MiB, far past any log or paths file (a larger input is cut there and
// then fails as a log or paths would).
const std::string& StandardInput() {
  static const std::string text = [] {
    std::string t;
    char buf[65536];
    ssize_t got = 0;
    while (t.size() < (64u << 20) && ((got = ::read(STDIN_FILENO, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)))
      if (got > 0) t.append(buf, static_cast<size_t>(got));
    if (got < 0) {
      std::fprintf(stderr, "%s: standard input cannot be read: %s\n", kProgram, std::strerror(errno));
      std::exit(1);
    }
    return t;
  }();
  return text;
}

bool ReadLog(const std::string& p, rgaugelog::Log* log, std::string* error) {
  if (p != "-") return rgaugelog::ReadFile(p, log, error);
  const std::string& text = StandardInput();
  if (text.empty()) {
    *error = "standard input: empty, not a profile log";
    return false;
  }
  unsigned line = 0;
  std::string why;
  if (rgaugelog::Parse(text, log, &line, &why)) return true;
  *error = "standard input:" + std::to_string(line) + ": " + why;
  return false;
}

std::vector<Read> ReadLogs(const std::vector<std::string>& paths) {
  std::vector<Read> out;
  for (const std::string& p : paths) {
    Read r{p == "-" ? "standard input" : p, {}};
    std::string error;
    if (!ReadLog(p, &r.log, &error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      std::exit(1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Every region named in any log, by name, in the order the logs list them;
// share[region][log] in percent, -1 where a log has no such row. With
// regions hidden, the others' shares are rescaled to what the hidden left
// (rescaled tells the figures to show a decimal).
struct Table {
  std::vector<std::string> regions;
  std::vector<std::vector<double>> share;
  std::vector<std::string> hidden;  // hidden regions that some log names
  bool rescaled = false;
};

Table Compare(const std::vector<Read>& logs, const Options& o) {
  Table t;
  for (size_t l = 0; l < logs.size(); ++l) {
    double left = 100;
    for (const rgaugelog::Row& row : logs[l].log.rows)
      if (Hidden(o, row.name)) {
        left -= row.percent;
        if (std::find(t.hidden.begin(), t.hidden.end(), row.name) == t.hidden.end()) t.hidden.push_back(row.name);
      }
    for (const rgaugelog::Row& row : logs[l].log.rows) {
      if (Hidden(o, row.name)) continue;
      const auto it = std::find(t.regions.begin(), t.regions.end(), row.name);
      const size_t k = static_cast<size_t>(it - t.regions.begin());
      if (it == t.regions.end()) t.regions.push_back(row.name), t.share.emplace_back(logs.size(), -1);
      t.share[k][l] = left < 100 ? (left > 0 ? row.percent * 100.0 / left : 0) : row.percent;
    }
  }
  t.rescaled = !t.hidden.empty();
  return t;
}

// A log's share as the table shows it: the log's whole percent, or, rescaled,
// to one decimal.
std::string LogShare(const Table& t, double s) { return t.rescaled ? Fixed(s, 1) + " %" : Fixed(s, 0) + " %"; }

std::string Summary(const rgaugelog::Log& log) {
  return "tick " + std::to_string(log.granularityMs) + " ms, " + Fixed(log.seconds, 2) + " s (" +
         std::to_string(log.ticks) + " ticks)";
}

std::string Change(const Table& t, const std::vector<double>& shares) {
  // A region named in only one of the two ends has no change to show.
  if (shares.front() < 0) return "new";
  if (shares.back() < 0) return "gone";
  const double d = shares.back() - shares.front();
  const std::string size = Fixed(std::fabs(d), t.rescaled ? 1 : 0);
  const bool zero = size == Fixed(0, t.rescaled ? 1 : 0);
  return (zero ? "\xC2\xB1" : d > 0 ? "+" : "\xE2\x88\x92") + size + " pts";
}

// The chart: a title per log, then per region a group of bars (one a log)
// on a 0 to 100 % scale, its shares at the bars' ends and, for two logs or
// more, the change from the first to the last.
std::string Chart(const std::vector<Read>& logs, const Table& t) {
  const size_t n = logs.size();
  const std::string title = n == 1 ? "RUNGAUGE profile: " + logs[0].path : "RUNGAUGE profiles compared";
  const std::string note = "share of the ticks charged to all regions, whole percents floored as in the log" +
                           std::string(t.rescaled ? "; without " + HiddenList(t.hidden) + ", the rest rescaled" : "") +
                           " (unnamed regions not shown)";
  // As wide as the longest region name, title, legend line and note need.
  double names = 0;
  for (const std::string& r : t.regions) names = std::max(names, TextWidth(r.empty() ? "(no name)" : r, 13));
  const double left = std::max(170.0, 30 + names), scale = 500, bar = 18, gap = 14;
  double width = std::max({820.0, left + scale + (n > 1 ? 230 : 130), 40 + TextWidth(title, 17, true),
                           left + scale / 2 + TextWidth(note, 11) / 2 + 20});
  for (size_t l = 0; l < n; ++l)
    width = std::max(width, 60 + TextWidth((n > 1 ? logs[l].path + ": " : "") + Summary(logs[l].log), 12));
  const double head = 40 + 20.0 * static_cast<double>(n) + 36;
  const double group = bar * static_cast<double>(n) + gap;
  const int height = static_cast<int>(head + group * static_cast<double>(t.regions.size()) + 70);
  Svg svg(static_cast<int>(std::ceil(width)), height);
  svg.Text(20, 30, title, 17, "start", "bold");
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
  svg.Text(left + scale / 2, bottom + 36, note, 11, "middle", "normal", "#505050");
  for (size_t k = 0; k < t.regions.size(); ++k) {
    const double y0 = head + group * static_cast<double>(k);
    svg.Text(left - 10, y0 + group / 2 - 2, t.regions[k].empty() ? "(no name)" : t.regions[k], 13, "end");
    for (size_t l = 0; l < n; ++l) {
      const double s = t.share[k][l];
      const double y = y0 + bar * static_cast<double>(l);
      svg.Rect(left, y, scale * std::min(std::max(s, 0.0), 100.0) / 100, bar - 3, Colour(n > 1 ? l : 0));
      svg.Text(left + scale * std::min(std::max(s, 0.0), 100.0) / 100 + 6, y + bar - 6,
               s < 0 ? "not in this log" : LogShare(t, s), 11);
    }
    if (n > 1) svg.Text(width - 20, y0 + group / 2 - 2, Change(t, t.share[k]), 12, "end", "bold");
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
  for (size_t l = 0; l < logs.size(); ++l)
    std::snprintf(line, sizeof line, " %7s", ("log " + std::to_string(l + 1)).c_str()), o += line;
  o += logs.size() > 1 ? "   change\n" : "\n";
  for (size_t k = 0; k < t.regions.size(); ++k) {
    std::snprintf(line, sizeof line, "%-16s", Printable(t.regions[k]).c_str());
    o += line;
    for (double s : t.share[k])
      std::snprintf(line, sizeof line, " %7s", s < 0 ? "-" : LogShare(t, s).c_str()), o += line;
    if (logs.size() > 1) {
      std::string change = Change(t, t.share[k]);
      if (change.rfind("\xE2\x88\x92", 0) == 0) change.replace(0, 3, "-");
      if (change.rfind("\xC2\xB1", 0) == 0) change.replace(0, 2, " ");
      std::snprintf(line, sizeof line, " %8s", change.c_str());
      o += line;
    }
    o += "\n";
  }
  if (t.rescaled) o += "\nwithout " + HiddenList(t.hidden) + ": the other shares rescaled to what they left\n";
  return o;
}

// A timeline: a header "seconds,REGION,..." (or "seconds,ticks,REGION,...",
// each row then holding the ticks charged in its time), rows of numbers, and
// event rows "event,SECONDS,WHAT".
struct Timeline {
  std::vector<std::string> regions;
  std::vector<double> seconds;
  std::vector<double> ticks;               // [row], where the file holds them
  std::vector<std::vector<double>> share;  // [row][region]
  std::vector<std::vector<double>> ms;     // [row][region], where the file holds ticks
  std::vector<std::pair<double, std::string>> events;
  bool hasTicks = false;
};

std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
      out.back() += '"', ++i;
    else if (c == '"')
      quoted = !quoted;
    else if (c == ',' && !quoted)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

[[noreturn]] void BadInput(const std::string& path, size_t line, const std::string& why) {
  std::fprintf(stderr, "%s: %s:%zu: %s\n", kProgram, path.c_str(), line, why.c_str());
  std::exit(1);
}

double Number(const std::string& path, size_t line, const std::string& c) {
  char* end = nullptr;
  const double x = std::strtod(c.c_str(), &end);
  if (c.empty() || *end || !std::isfinite(x) || x < 0) BadInput(path, line, "'" + c + "' is not a number");
  return x;
}

Timeline ReadTimeline(const std::string& given, const Options& o) {
  const std::string path = given == "-" ? "standard input" : given;
  std::ifstream file;
  if (given != "-") file.open(given, std::ios::binary);
  std::istream& f = given == "-" ? std::cin : file;
  if (!f) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  Timeline t;
  std::vector<bool> keep;  // per column after the time (and the ticks)
  std::string line;
  size_t n = 0;
  while (std::getline(f, line) && n < 1000000) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = CsvFields(line);
    if (n == 1) {
      if (cells.size() < 2 || cells[0] != "seconds")
        BadInput(path, n, "not a timeline: the header is not \"seconds,REGION,...\"");
      t.hasTicks = cells[1] == "ticks";
      for (size_t k = t.hasTicks ? 2 : 1; k < cells.size(); ++k) {
        keep.push_back(!Hidden(o, cells[k]));
        if (keep.back()) t.regions.push_back(cells[k]);
      }
      continue;
    }
    if (cells[0] == "event") {
      if (cells.size() != 3) BadInput(path, n, "an event row is \"event,SECONDS,WHAT\"");
      t.events.push_back({Number(path, n, cells[1]), cells[2]});
      continue;
    }
    if (cells.size() != keep.size() + (t.hasTicks ? 2 : 1))
      BadInput(path, n, "the row has not one value for each region and the time");
    std::vector<double> v;
    for (const std::string& c : cells) v.push_back(Number(path, n, c));
    if (!t.seconds.empty() && v[0] <= t.seconds.back()) BadInput(path, n, "the time does not go forward");
    t.seconds.push_back(v[0]);
    t.ticks.push_back(t.hasTicks ? v[1] : 0);
    std::vector<double> shares;
    for (size_t k = 0; k < keep.size(); ++k)
      if (keep[k]) shares.push_back(v[k + (t.hasTicks ? 2 : 1)]);
    std::vector<double> ms;  // from the shares as written, before any rescaling
    for (double x : shares) ms.push_back(t.hasTicks ? v[1] * o.tickMs * x / 100 : 0);
    t.ms.push_back(std::move(ms));
    // With regions hidden, the rest of each second fills it.
    double sum = 0;
    for (double x : shares) sum += x;
    if (!o.hide.empty() && sum > 0)
      for (double& x : shares) x *= 100 / sum;
    t.share.push_back(std::move(shares));
  }
  if (n == 0) BadInput(path, 1, "empty, not a timeline");
  if (t.seconds.empty()) BadInput(path, n + 1, "the timeline has no rows");
  return t;
}

// Stacked areas: each row holds the shares of the second that ends at its
// time, drawn as a step from the row before. The legend gives each region's
// share of the whole session, with its ms where the rows hold ticks; the
// events are marks across the plot.
std::string TimelineChart(const std::string& path, const Timeline& t, const Options& o) {
  const double left = 70, top = 60 + (t.events.empty() ? 0 : 30), width = 560, height = 320;
  const size_t shown = t.regions.size();
  // Each region's part of the session: ms from the ticks, or the shares
  // weighted by each row's time.
  std::vector<double> ms(shown, 0), weighted(shown, 0);
  double allMs = 0, allTime = 0;
  for (size_t i = 0; i < t.seconds.size(); ++i) {
    const double span = t.seconds[i] - (i ? t.seconds[i - 1] : 0);
    allTime += span;
    for (size_t k = 0; k < shown; ++k) {
      weighted[k] += t.share[i][k] * span;
      ms[k] += t.ms[i][k];
      allMs += t.ms[i][k];
    }
  }
  std::vector<std::string> legend;
  double legendWidth = 0;
  for (size_t k = 0; k < shown; ++k) {
    // With ticks, the share is of the shown regions' ms; else of the time.
    const double share = t.hasTicks ? (allMs > 0 ? 100 * ms[k] / allMs : 0) : allTime > 0 ? weighted[k] / allTime : 0;
    legend.push_back(t.regions[k] + " " + (t.hasTicks ? ShareMs(share, ms[k]) : Fixed(share, 1) + " %"));
    legendWidth = std::max(legendWidth, TextWidth(legend.back(), 12));
  }
  const std::string title = "RUNGAUGE timeline: " + path;
  const double last = t.seconds.back();  // a session's last row may end within a second
  const std::string sub = Fixed(last, last == std::floor(last) ? 0 : 1) + " s, " + std::to_string(t.seconds.size()) +
                          " rows, each region's share of the ticks charged in each second" +
                          (o.hide.empty() ? "" : ", without " + HiddenList(o.hide) + " (the rest rescaled)");
  const double svgWidth =
      std::max({820.0, left + width + 48 + legendWidth + 20, 40 + TextWidth(title, 17, true), 40 + TextWidth(sub, 12)});
  Svg svg(static_cast<int>(std::ceil(svgWidth)),
          static_cast<int>(std::max(top + height + 70, top + 22.0 * static_cast<double>(shown) + 20)));
  svg.Text(20, 30, title, 17, "start", "bold");
  svg.Text(20, 48, sub, 12);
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
    svg.Text(left + width + 48, ly + 11, legend[k], 12);
  }
  for (int p = 0; p <= 100; p += 25) {
    svg.Line(left, Y(p), left + width, Y(p), "#ffffff");
    svg.Text(left - 8, Y(p) + 4, std::to_string(p) + " %", 11, "end");
  }
  // The events: a dark line across the plot and its words above it, in two
  // rows so that neighbours do not run into each other.
  for (size_t e = 0; e < t.events.size(); ++e) {
    const auto& [at, what] = t.events[e];
    if (at > span) continue;
    svg.Raw("<line class=\"event\" x1=\"" + Fixed(X(at), 1) + "\" y1=\"" + Fixed(top - 4, 1) + "\" x2=\"" +
            Fixed(X(at), 1) + "\" y2=\"" + Fixed(top + height, 1) +
            "\" stroke=\"#101010\" stroke-width=\"2\" stroke-dasharray=\"5,3\"><title>" + Xml(what) + " at " +
            Fixed(at, 2) + " s</title></line>\n");
    svg.Text(X(at) + 3, top - 8 - 13.0 * static_cast<double>(e % 2), what, 11, "start", "normal", "#101010");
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

// ---------------------------------------------------------------- paths

// A folded file's paths as a tree: each frame's own ticks (the lines that end
// at it) and its total (every line through it).
struct Frame {
  std::string name;
  uint64_t own = 0, total = 0;
  std::vector<std::unique_ptr<Frame>> children;

  Frame* Child(const std::string& n) {
    for (auto& c : children)
      if (c->name == n) return c.get();
    children.push_back(std::make_unique<Frame>());
    children.back()->name = n;
    return children.back().get();
  }
  // Largest total first, then by name, at every level.
  void Sort() {
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
      return a->total != b->total ? a->total > b->total : a->name < b->name;
    });
    for (auto& c : children) c->Sort();
  }
  int Depth() const {
    int d = 0;
    for (const auto& c : children) d = std::max(d, c->Depth());
    return d + 1;
  }
};

struct Folded {
  std::string path;
  Frame all;
  uint64_t hiddenTicks = 0;
  std::vector<std::string> hidden;  // hidden regions the file holds
};

bool LooksLikeLog(const std::string& path) {
  if (path == "-") return StandardInput().rfind("Run Gauge Log [", 0) == 0;
  std::ifstream f(path, std::ios::binary);
  char head[15] = {};
  f.read(head, sizeof head);
  return f.gcount() == 15 && std::memcmp(head, "Run Gauge Log [", 15) == 0;
}

// Lines "FRAME;FRAME;... TICKS", outermost frame first; empty lines are
// passed over. A line holding a hidden region is left out whole.
Folded ReadFolded(const std::string& given, const Options& o) {
  const std::string path = given == "-" ? "standard input" : given;
  std::ifstream file;
  std::istringstream in;
  if (given == "-") {
    in.str(StandardInput());
  } else if (file.open(given, std::ios::binary); !file) {
    std::fprintf(stderr, "%s: %s cannot be read: %s\n", kProgram, path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  std::istream& f = given == "-" ? static_cast<std::istream&>(in) : file;
  Folded out;
  out.path = path;
  out.all.name = "all";
  std::string line;
  size_t n = 0, lines = 0;
  while (std::getline(f, line) && n < 10000000) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t space = line.rfind(' ');
    const std::string count = space == std::string::npos ? "" : line.substr(space + 1);
    std::vector<std::string> frames(1);
    if (space != std::string::npos)
      for (char c : line.substr(0, space)) {
        if (c == ';')
          frames.emplace_back();
        else
          frames.back().push_back(c);
      }
    const bool digits =
        !count.empty() && count.size() <= 19 && count.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::any_of(frames.begin(), frames.end(), [](const std::string& s) { return s.empty(); }))
      BadInput(path, n, "not a line of folded paths (\"REGION;REGION;... TICKS\")");
    ++lines;
    const uint64_t ticks = std::stoull(count);
    const auto hidden = std::find_if(frames.begin(), frames.end(), [&](const std::string& s) { return Hidden(o, s); });
    if (hidden != frames.end()) {
      out.hiddenTicks += ticks;
      if (std::find(out.hidden.begin(), out.hidden.end(), *hidden) == out.hidden.end()) out.hidden.push_back(*hidden);
      continue;
    }
    Frame* at = &out.all;
    at->total += ticks;
    for (const std::string& name : frames) {
      at = at->Child(name);
      at->total += ticks;
    }
    at->own += ticks;
  }
  if (lines == 0) BadInput(path, 1, "empty, not a profile log or folded paths");
  if (out.all.total == 0) {
    std::fprintf(stderr, "%s: %s: no ticks to show%s\n", kProgram, path.c_str(),
                 out.hiddenTicks ? (" without " + HiddenList(out.hidden)).c_str() : "");
    std::exit(1);
  }
  out.all.Sort();
  return out;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

std::string FoldedSummary(const Folded& f, const Options& o) {
  std::string s = std::to_string(f.all.total) + " ticks of " +
                  Fixed(o.tickMs, o.tickMs == std::floor(o.tickMs) ? 0 : 2) + " ms, " +
                  Fixed(static_cast<double>(f.all.total) * o.tickMs, 0) + " ms in all";
  if (!f.hidden.empty())
    s += "; without " + HiddenList(f.hidden) + " (" + std::to_string(f.hiddenTicks) + " ticks), the rest rescaled";
  return s;
}

// A region's colour in the flame chart: warm, the same for every box of one
// name, from a hash of the name.
std::string FlameColour(const std::string& name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  char b[8];
  std::snprintf(b, sizeof b, "#%02x%02x%02x", 205 + h % 50, 80 + (h >> 8) % 140, 30 + (h >> 16) % 50);
  return b;
}

// The flame chart, an icicle: all at the top, each frame's children below
// it, each box as wide as its ticks' part of all, labelled where the label
// fits, with its region, ms, total and own share as a tooltip.
std::string FlameChart(const Folded& f, const Options& o) {
  const std::string title = "RUNGAUGE paths: " + f.path;
  const std::string sub = FoldedSummary(f, o);
  const std::string foot =
      "width: the ticks with the region open (its total); a box's own time is what its children leave";
  const double width =
      std::max({1200.0, 40 + TextWidth(title, 17, true), 40 + TextWidth(sub, 12), 40 + TextWidth(foot, 11)});
  const double left = 20, plot = width - 40, top = 66, row = 22;
  const int depth = f.all.Depth();
  Svg svg(static_cast<int>(std::ceil(width)), static_cast<int>(top + row * depth + 50));
  svg.Text(20, 30, title, 17, "start", "bold");
  svg.Text(20, 50, sub, 12);
  const double all = static_cast<double>(f.all.total);
  // Depth first: each box, then its children from its left edge.
  struct At {
    const Frame* frame;
    double x;
    int level;
  };
  std::vector<At> todo{{&f.all, left, 0}};
  while (!todo.empty()) {
    const At a = todo.back();
    todo.pop_back();
    const Frame& fr = *a.frame;
    const double w = plot * static_cast<double>(fr.total) / all, y = top + row * a.level;
    const double ms = static_cast<double>(fr.total) * o.tickMs;
    const std::string tip = fr.name + ": " + Fixed(ms, 0) + " ms, total " + Fixed(Percent(fr.total, f.all.total), 1) +
                            " %, own " + Fixed(Percent(fr.own, f.all.total), 1) + " % (" +
                            Fixed(static_cast<double>(fr.own) * o.tickMs, 0) + " ms)";
    const std::string fill = a.level == 0 ? "#c8c8d0" : FlameColour(fr.name);
    std::string box = "<g class=\"box\"><title>" + Xml(tip) + "</title><rect x=\"" + Fixed(a.x, 2) + "\" y=\"" +
                      Fixed(y, 1) + "\" width=\"" + Fixed(w, 2) + "\" height=\"" + Fixed(row - 2, 1) + "\" fill=\"" +
                      fill + "\" stroke=\"#ffffff\" stroke-width=\"0.5\" data-ticks=\"" + std::to_string(fr.total) +
                      "\"/>";
    // The longest label that fits: name, total share and its ms, or the name
    // alone.
    const std::string longer = fr.name + " " + ShareMs(Percent(fr.total, f.all.total), ms);
    const std::string label = TextWidth(longer, 11) + 8 <= w ? longer : TextWidth(fr.name, 11) + 8 <= w ? fr.name : "";
    if (!label.empty())
      box += "<text x=\"" + Fixed(a.x + 4, 1) + "\" y=\"" + Fixed(y + row - 8, 1) +
             "\" font-size=\"11\" fill=\"#101010\">" + Xml(label) + "</text>";
    svg.Raw(box + "</g>\n");
    double x = a.x + w;
    for (auto it = fr.children.rbegin(); it != fr.children.rend(); ++it) {
      x -= plot * static_cast<double>((*it)->total) / all;
      todo.push_back({it->get(), x, a.level + 1});
    }
  }
  svg.Text(20, top + row * depth + 24, foot, 11, "start", "normal", "#505050");
  return svg.Document();
}

// The tree as text: each region indented by its nesting, its total and own
// ms and shares, largest total first at every level.
std::string FoldedText(const Folded& f, const Options& o) {
  std::vector<std::pair<int, const Frame*>> rows;
  std::vector<std::pair<int, const Frame*>> todo;
  for (auto it = f.all.children.rbegin(); it != f.all.children.rend(); ++it) todo.push_back({0, it->get()});
  size_t name = 6;
  while (!todo.empty()) {
    const auto [level, fr] = todo.back();
    todo.pop_back();
    rows.push_back({level, fr});
    name = std::max(name, 2 * static_cast<size_t>(level) + fr->name.size());
    for (auto it = fr->children.rbegin(); it != fr->children.rend(); ++it) todo.push_back({level + 1, it->get()});
  }
  std::string o2 = "paths: " + f.path + " (" + FoldedSummary(f, o) + ")\n\n";
  char line[1024];
  std::snprintf(line, sizeof line, "%-*s  %10s  %7s  %10s  %7s\n", static_cast<int>(name), "region", "total ms",
                "total", "own ms", "own");
  o2 += line;
  for (const auto& [level, fr] : rows) {
    const std::string label = std::string(2 * static_cast<size_t>(level), ' ') + fr->name;
    std::snprintf(line, sizeof line, "%-*s  %10s  %7s  %10s  %7s\n", static_cast<int>(name), label.c_str(),
                  Fixed(static_cast<double>(fr->total) * o.tickMs, 0).c_str(),
                  (Fixed(Percent(fr->total, f.all.total), 1) + " %").c_str(),
                  Fixed(static_cast<double>(fr->own) * o.tickMs, 0).c_str(),
                  (Fixed(Percent(fr->own, f.all.total), 1) + " %").c_str());
    o2 += line;
  }
  return o2;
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
  cmd->Value("out", 'o', "FILE.svg", "where the chart goes ('-' for standard output)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("needs a file name, not ''");
               o.out = v;
             })
      .Flag("text", 0,
            "print the shares and their change as a table instead\n"
            "(for folded paths: the tree of total and own time)",
            &o.text)
      .Value("timeline", "FILE.csv", "draw a w31-host --timeline file as stacked areas\n('-' reads standard input)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("needs a file name, not ''");
               o.timeline = v;
             })
      .Value("hide", "NAME", "leave region NAME out and rescale the rest (repeatable)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("needs a region's name, not ''");
               o.hide.push_back(v);
             })
      .Value("tick", "MS", "the tick period of folded paths and timelines, in ms (default 1)",
             [&o](const std::string& v) { o.tickMs = cli::Real(v, 0.001, 60000); })
      .Verbose("say nothing but errors (the chart or table is still made)",
               "also say each file read and where the result goes")
      .Operands(0, 64)
      .Footer(
          "One log gives a bar chart of its named regions' shares; two or more give the\n"
          "same regions side by side, one bar per log, with the change from the first to\n"
          "the last. A file of folded paths (w31-host --folded) gives a flame chart. A\n"
          "file it cannot read is one line naming the file and the line.\n"
          "A LOG of '-' is read from standard input (one of them at most).\n"
          "\n"
          "examples:\n"
          "  rungauge-report a.log -o a.svg\n"
          "  rungauge-report before.log after.log --text\n"
          "  rungauge-report paths.txt --hide Idle -o flame.svg\n"
          "  rungauge-report --timeline session.csv -o session.svg");
  o.logs = cmd->Parse(argc, argv);
  if (!o.timeline.empty() && !o.logs.empty()) cmd->Fail("--timeline takes no log (got '" + o.logs[0] + "')");
  if (o.timeline.empty() && o.logs.empty())
    cmd->Fail("needs a LOG, or --timeline FILE.csv (see rungauge-report --help)");
  if (o.text && !o.timeline.empty()) cmd->Fail("--text is for logs and folded paths, not for --timeline");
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
  const bool folded = !o.logs.empty() && !LooksLikeLog(o.logs[0]);
  if (folded && o.logs.size() > 1)
    cmd.Fail("folded paths are drawn one file at a time (got " + std::to_string(o.logs.size()) + ")");
  if (!o.timeline.empty()) {
    picture = TimelineChart(o.timeline, ReadTimeline(o.timeline, o), o);
  } else if (folded) {
    const Folded f = ReadFolded(o.logs[0], o);
    if (o.text) {
      std::fputs(FoldedText(f, o).c_str(), stdout);
      return 0;
    }
    picture = FlameChart(f, o);
  } else {
    for (const std::string& log : o.logs)
      cli::Say(cli::Verbosity::kVerbose, "reading %s", log == "-" ? "standard input" : log.c_str());
    const std::vector<Read> logs = ReadLogs(o.logs);
    const Table t = Compare(logs, o);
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
