// libFuzzer harness for the profiler's results log: random names (long,
// empty, any bytes but NUL), counts, period, duration and log paths (long,
// empty, any bytes but NUL), written while a run counts. The file must equal,
// byte for byte, the log that a second writer below builds from the same
// state without printf; an empty path writes nothing; the run ends either
// way.
//
// Input: the path (a 16-bit length mod 3000, then its bytes), Granularity,
// Duration, a byte whose bit 0 takes ActualTicks from the input instead of
// the sum of the counts, then per node a flags byte (bit 0: named), a name
// length and its bytes, and a 32-bit count.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "backends/sim/sim_internal.h"
#include "fuzz_input.h"
#include "w31/mmsystem.h"
#include "rungauge/rungauge_internal.h"

namespace {

// A directory of our own for the logs, removed when the process exits.
const std::string& Dir() {
  static const testing_support::ScratchDir dir("log_fuzz_", fuzz::Abort);
  return dir.path;
}

// A path below Dir() made of the input's bytes: each '/' separates
// directories (made here), a name is at most 255 bytes, and a name of dots
// alone (or none) is changed so that the path stays inside.
struct LogPath {
  std::string path;
  std::vector<std::string> dirs;  // made for it, outermost first

  explicit LogPath(const std::string& bytes) {
    path = Dir() + "/";
    std::string name;
    auto endName = [&](bool last) {
      if (name.empty()) name = "_";
      if (name.find_first_not_of('.') == std::string::npos) name[0] = '_';  // the length stays within 255
      path += name;
      name.clear();
      if (last) return;
      dirs.push_back(path);
      ::mkdir(path.c_str(), 0700);
      path += '/';
    };
    for (char c : bytes) {
      if (c == '\0') c = '0';
      if (c == '/' || name.size() == 255) endName(false);
      if (c != '/') name += c;
    }
    endName(true);
  }
  ~LogPath() {
    std::remove(path.c_str());
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) ::rmdir(d->c_str());
  }
};

std::string Unsigned(uint64_t v, size_t digits) {
  std::string s = std::to_string(v);
  return s.size() < digits ? std::string(digits - s.size(), '0') + s : s;
}

// The log as the layout gives it, from the globals, every line feed as CR LF.
std::string ExpectedLog(const std::string& filename) {
  std::string text = "Run Gauge Log [" + filename + "]:\n\n";
  text += "Profile Tick Granularity = " + std::to_string(Granularity) + "ms\n\n";
  const float seconds = static_cast<float>(static_cast<double>(uint64_t{Duration} * Granularity) / 1000.0);
  char fixed[64];
  const auto r = std::to_chars(fixed, fixed + sizeof fixed, static_cast<double>(seconds), std::chars_format::fixed, 2);
  text += "Profile Duration = " + std::string(fixed, r.ptr) + " seconds [" + std::to_string(Duration) + " ticks]\n\n";
  text += "Profile Histogram:\n\n";
  uint32_t maxticks = 0;
  for (const RegionNode& n : NodeArray)
    if (n.nameptr && n.tickcount > maxticks) maxticks = n.tickcount;
  for (uint16_t inx = 0; inx < kNodes; ++inx) {
    const RegionNode& n = NodeArray[inx];
    if (!n.nameptr) continue;
    const uint32_t scaled = n.tickcount * 100u;
    const uint32_t bar = maxticks ? scaled / maxticks : 0;
    const uint32_t percent = ActualTicks ? scaled / ActualTicks : 0;
    const std::string name = std::string(n.nameptr).substr(0, 16);
    text += "#" + Unsigned(inx, 2) + " " + std::string(16 - name.size(), ' ') + name + " [" + Unsigned(percent, 3) +
            "%]: " + std::string(bar < 100 ? bar : 100, 'X') + "\n";
  }
  text += "\n\n";
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "log_writer_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = w31::mm::SelectTimerDriver("sim");
  if (!ready) std::abort();
  w31::sim::Reset();
  w31::sim::SetTimerCaps(1, 65535);
  LIBMAIN(0, 0, 0, LPSTR{});

  fuzz::Input in(data, size);
  const std::string pathBytes = in.Bytes(in.U16() % 3000);
  const uint32_t granularity = in.U32(), duration = in.U32();
  const bool ownActual = in.U8() & 1;
  std::string names[kNodes];  // each stays put until the log is written
  uint32_t sum = 0;
  for (uint16_t n = 0; n < kNodes && !in.Empty(); ++n) {
    const bool named = in.U8() & 1;
    names[n] = in.Bytes(in.U8());
    for (char& c : names[n])
      if (c == '\0') c = ' ';
    _RGAUGEASSIGNREGIONNAME(n, named ? names[n].c_str() : nullptr);
    NodeArray[n].tickcount = in.U32();
    sum += NodeArray[n].tickcount;
  }
  const uint32_t actual = ownActual ? in.U32() : sum;

  _RGAUGESTARTPROFILING(60, 1);  // a counting run, which the log must end
  if (TimerID == 0) Fail("the run did not start");
  Granularity = granularity;
  Duration = duration;
  ActualTicks = actual;

  if (pathBytes.empty()) {
    _RGAUGELOGRESULTS("");
    if (TimerID != 0) Fail("an empty path left the run going");
    return 0;
  }
  const LogPath log(pathBytes);
  const std::string want = ExpectedLog(log.path);
  _RGAUGELOGRESULTS(log.path.c_str());
  if (TimerID != 0) Fail("the log left the run going");
  std::ifstream f(log.path, std::ios::binary);
  if (!f) Fail("no log was written at a path of " + std::to_string(log.path.size()) + " bytes");
  const std::string got{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (got != want) {
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
    Fail("the log differs from byte " + std::to_string(k) + " on (path of " + std::to_string(log.path.size()) +
         " bytes, file of " + std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected)");
  }
  return 0;
}
