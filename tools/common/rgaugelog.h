// rgaugelog: the one reader of RUNGAUGE's results log, and the one rule for
// when a run stopped at its budget, for every program and test of ours.
//
//     rgaugelog::Log log;
//     std::string error;
//     if (!rgaugelog::ReadFile("run.log", &log, &error)) fail(error);  // "run.log:5: ..."
//     for (const rgaugelog::Row& r : log.rows) show(r.name, r.percent);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rgaugelog {

// One histogram row: "#NN <name in 16 columns> [PPP%]: XXX...".
struct Row {
  unsigned region = 0;
  std::string name;      // as the log shows it: at most 16 characters, the left padding taken off;
                         // a line feed in the host's name is one ('\n'), though the file holds CR LF
  unsigned percent = 0;  // of every tick charged since the counters were cleared
  unsigned bar = 0;      // letters X, 100 for the busiest named region
};

struct Log {
  std::string title;  // the path the log was written to, as the host passed it
  unsigned long granularityMs = 0;
  double seconds = 0;
  unsigned long ticks = 0;
  std::vector<Row> rows;
};

// Reads a log's bytes (every line ending in CR LF). On failure *line is the
// 1-based line that is not as a log writes it and *why says what is wrong,
// naming the region of a row it could not read ("region 3: ...").
bool Parse(const std::string& text, Log* out, unsigned* line, std::string* why);

// Reads the regular file path whole; "-" reads standard input, named
// "standard input" in the error. On failure *error is one line naming
// the file and, where the text is at fault, the line: "a.log:5: ...".
// *text, when given, receives the file's bytes.
bool ReadFile(const std::string& path, Log* out, std::string* error, std::string* text = nullptr);

// A log's bytes with the path its first line names ("Run Gauge Log [PATH]:")
// replaced by title: a log written to a private file and shown elsewhere.
std::string Retitled(std::string bytes, const std::string& path, const std::string& title);

// Why a log written just now may not be whole, for a message: "no space
// left on its file system" when the file system holding path has no block
// free to its writer, else empty. The library writes a log silently, so a
// log that reads back short is told apart from a log written over by
// another run only in this way.
std::string WhyShort(const std::string& path);

// The run's tick budget as the start computes it: maxSeconds × 1000 in
// 32-bit arithmetic, divided by the period.
uint32_t Budget(uint32_t maxSeconds, uint32_t granularityMs);

// True when a run of at most maxSeconds used its whole budget. A run stops
// counting exactly at its budget, so its duration then equals the budget and
// never passes it.
bool BudgetSpent(unsigned long ticks, uint32_t maxSeconds, uint32_t granularityMs);

}  // namespace rgaugelog
