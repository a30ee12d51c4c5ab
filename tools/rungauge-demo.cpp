// rungauge-demo: a small host that profiles its own work with RUNGAUGE. It
// runs a toy frame loop (a particle simulation with a nested collision pass, a
// software rasterizer and a tone synthesizer) for --seconds, under a profile
// of at most --budget seconds, writes the log to --log and prints it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "w31/kernel.h"
#include "w31/mmsystem.h"
#include "rgaugelog.h"
#include "rungauge/rungauge.h"

namespace {

enum Region : uint16_t { kFrame = 1, kPhysics = 2, kCollide = 3, kRender = 4, kAudio = 5 };

struct Particle {
  float x, y, vx, vy;
};

void Physics(std::vector<Particle>& ps) {
  for (Particle& p : ps) {
    p.vy += 0.01f;
    p.x += p.vx;
    p.y += p.vy;
  }
  _RGAUGECODEREGIONBEGIN(kCollide);
  for (size_t i = 0; i < ps.size(); i += 7) {
    for (size_t j = i + 1; j < ps.size(); j += 13) {
      const float dx = ps[i].x - ps[j].x, dy = ps[i].y - ps[j].y;
      if (dx * dx + dy * dy < 1.0f) std::swap(ps[i].vx, ps[j].vx);
    }
  }
  for (Particle& p : ps) {
    if (p.y > 480) p.y -= 480, p.vy = -p.vy * 0.5f;
    if (p.x < 0 || p.x > 640) p.vx = -p.vx;
  }
  _RGAUGECODEREGIONEND();
}

void Render(const std::vector<Particle>& ps, std::vector<uint8_t>& frame) {
  std::fill(frame.begin(), frame.end(), 0);
  for (const Particle& p : ps) {
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (x + dx >= 0 && x + dx < 640 && y + dy >= 0 && y + dy < 480) frame[(y + dy) * 640 + x + dx] += 16;
  }
}

float Audio(std::vector<float>& out, double& phase) {
  float peak = 0;
  for (float& s : out) {
    s = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase));
    phase += 2 * M_PI * 440 / 22050;
    peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

// Where the synthesizer's result goes, so that its work is not optimized away.
volatile float AudioPeak;

// Ctrl-C, SIGTERM or SIGHUP (the terminal closed) ends the loop early: the
// log then covers what ran.
std::atomic<int> g_signal{0};
void OnSignal(int sig) { g_signal.store(sig); }

void CatchStopSignals(const cli::Parser& cmd) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0)
      cmd.Fail(std::string("cannot catch SIG") + sigabbrev_np(sig) + ": " + std::strerror(errno));
}

struct Options {
  std::string logPath = "rungauge-demo.log";
  double seconds = 2;
  long budget = 60;
};

cli::Parser MakeParser(Options* o) {
  cli::Parser cmd("rungauge-demo", "", "Profiles a toy frame loop with RUNGAUGE and prints the profile's log.");
  cmd.Value("log", "FILE",
            "where the log goes (default: rungauge-demo.log in the\ncurrent directory; '-' for standard output, the "
            "log as\nthe file holds it)",
            [o](const std::string& v) {
              if (v.empty()) throw cli::BadValue("needs a file name, not ''");
              o->logPath = v;
            })
      .Value("seconds", "S", std::string("how long the frame loop runs, ") + cli::kSecondsRange + "\n(default: 2)",
             [o](const std::string& v) { o->seconds = cli::Seconds(v); })
      .Value("budget", "N",
             "the profile's limit, whole seconds (default: 60); a loop\nthat runs longer is profiled for its first N "
             "seconds",
             [o](const std::string& v) { o->budget = cli::Integer(v, 1, 3600); })
      .Verbose("print nothing but errors (the log is still written)",
               "also say the loop's settings and where the log goes")
      .Footer(
          "The profiler ticks every millisecond and charges each tick to the region the\n"
          "loop is in: Frame, and inside it Physics (with Collision inside that), Render\n"
          "and Audio. The log gives each region's share of the ticks and a bar scaled to\n"
          "the busiest one. A log sent to a FIFO or a device is written through and not\n"
          "read back; a regular file is read back and shown. Ctrl-C, SIGTERM or SIGHUP\n"
          "ends the loop early: the log then covers what ran, the last line on standard\n"
          "error says so (\"rungauge-demo: stopped by SIGINT after 1.20 s; log written to\n"
          "rungauge-demo.log\"), and the exit status is 128 plus the signal's number.\n"
          "With --log - the log goes to standard output and the lines about the run to\n"
          "standard error. A progress line shows on a terminal once the loop has run a\n"
          "second (none with -q).\n"
          "\n"
          "example:\n"
          "  rungauge-demo --seconds 3 --log /tmp/profile.log");
  return cmd;
}

// Whether the log's path names a regular file, or a new one: the only kind
// that is read back after the run (a FIFO's reader has taken the log, a
// device may read on for ever or give something else).
bool IsRegularOrNew(const std::string& path) {
  if (path == "-") return false;
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The file the probe below made, so that a run that cannot start takes
// back only that: the same empty file, still under the name.
struct MadeLog {
  bool made = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The library writes the log silently or not at all: find out now, before
// the run, whether it can be written. A FIFO or device is only checked for
// access (opening a FIFO would wait for, and then end, its reader). Says
// whether the probe made the file.
MadeLog CheckLog(const cli::Parser& cmd, const std::string& path) {
  cmd.CheckWritable("log", path);
  MadeLog log;
  if (!IsRegularOrNew(path)) return log;
  // O_EXCL makes the file only where nothing, not even a link, has the name;
  // else the path is opened as it is, a link written through.
  int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  struct stat st;
  if (probe >= 0 && ::fstat(probe, &st) == 0) log = {true, st.st_dev, st.st_ino};
  if (probe < 0 && errno == EEXIST) probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (probe < 0) cmd.Fail("--log " + path + " cannot be written: " + std::strerror(errno));
  ::close(probe);
  return log;
}

// Takes back the file CheckLog made, if the name still holds it, empty.
void RemoveMadeLog(const std::string& path, const MadeLog& log) {
  struct stat st;
  if (log.made && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == log.dev &&
      st.st_ino == log.ino && st.st_size == 0)
    ::unlink(path.c_str());
}

struct World {
  std::vector<Particle> ps = std::vector<Particle>(6000);
  std::vector<uint8_t> frame = std::vector<uint8_t>(640 * 480);
  std::vector<float> sound = std::vector<float>(735);  // one frame of 22050 Hz at 30 frames a second
  double phase = 0;

  World() {
    for (size_t i = 0; i < ps.size(); ++i)
      ps[i] = {static_cast<float>(i % 640), static_cast<float>(i % 480), (i % 7) * 0.3f - 1, 0};
  }
};

// The frame loop, for seconds of wall time; returns the frames it ran and
// the time it took in *ran.
long RunLoop(World& w, double seconds, double* ran) {
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  long frames = 0;
  cli::Progress progress;
  while (std::chrono::steady_clock::now() < end && !g_signal.load(std::memory_order_relaxed)) {
    _RGAUGECODEREGIONBEGIN(kFrame);
    _RGAUGECODEREGIONBEGIN(kPhysics);
    Physics(w.ps);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kRender);
    Render(w.ps, w.frame);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONBEGIN(kAudio);
    AudioPeak = Audio(w.sound, w.phase);
    _RGAUGECODEREGIONEND();
    _RGAUGECODEREGIONEND();
    ++frames;
    if (progress.Due()) {
      char line[64];
      std::snprintf(line, sizeof line, "%.1f of %.1f s, %ld frames",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), seconds, frames);
      progress.Show(line);
    }
  }
  progress.End();
  *ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return frames;
}

// Reads back a log written to a regular file and prints it; returns its
// tick figures. A log that is not there whole is an error.
void ShowLog(const cli::Parser& cmd, const std::string& path, unsigned long* period, unsigned long* ticks, bool quiet) {
  rgaugelog::Log log;
  std::string error, text;
  if (!rgaugelog::ReadFile(path, &log, &error, &text)) {
    const std::string full = rgaugelog::WhyShort(path);
    cmd.Fail("cannot write the log to " + path + ": " +
             (full.empty() ? "it does not hold the log after the run (" + error + ")" : full));
  }
  std::erase(text, '\r');  // the file's lines end in CR LF
  if (!quiet) std::fputs(text.c_str(), stdout);
  *period = log.granularityMs;
  *ticks = log.ticks;
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  Options o;
  const cli::Parser cmd = MakeParser(&o);
  cmd.Parse(argc, argv);
  const bool toStdout = o.logPath == "-";
  const MadeLog made = CheckLog(cmd, o.logPath);
  const bool readBack = IsRegularOrNew(o.logPath);
  const bool quiet = cli::CurrentVerbosity() == cli::Verbosity::kQuiet;
  FILE* report = cli::ReportStream();
  CatchStopSignals(cmd);

  _RGAUGEASSIGNREGIONNAME(kFrame, "Frame");
  _RGAUGEASSIGNREGIONNAME(kPhysics, "Physics");
  _RGAUGEASSIGNREGIONNAME(kCollide, "Collision");
  _RGAUGEASSIGNREGIONNAME(kRender, "Render");
  _RGAUGEASSIGNREGIONNAME(kAudio, "Audio");
  World world;
  if (_RGAUGESTARTPROFILING(static_cast<uint32_t>(o.budget), 1) != 0) {
    RemoveMadeLog(o.logPath, made);
    const std::string why = w31::mm::LastTimerError();
    cmd.Fail("cannot start the profile: " + (why.empty() ? "the timer's capabilities cannot be read" : why));
  }
  cli::Say(cli::Verbosity::kVerbose, "running the frame loop for %.2f s under a %ld-second profile; the log to %s",
           o.seconds, o.budget, toStdout ? "standard output" : o.logPath.c_str());
  double ran = 0;
  const long frames = RunLoop(world, o.seconds, &ran);
  cli::ScratchFile scratch;  // the library writes a log only to a path
  if (std::string error; toStdout && !scratch.Make("rungauge-demo", "the log", &error)) cmd.Fail(error);
  const std::string written = toStdout ? scratch.path : o.logPath;
  const std::string shownAs = toStdout ? "standard output" : o.logPath;
  _RGAUGELOGRESULTS(written.c_str());
  // The library looks at none of its writes; the layer kept what became of
  // them (a device that refused them, a FIFO whose reader left).
  if (const std::string why = w31::LastFileError(); !why.empty())
    cmd.Fail("cannot write the log to " + shownAs + ": " + why);

  unsigned long period = 0, ticks = 0;
  if (toStdout) {
    rgaugelog::Log log;
    std::string error, bytes;
    if (!rgaugelog::ReadFile(written, &log, &error, &bytes))
      cmd.Fail("cannot write the log to standard output: " + error);
    bytes = rgaugelog::Retitled(bytes, written, "standard output");
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    period = log.granularityMs, ticks = log.ticks;
  } else if (readBack) {
    ShowLog(cmd, o.logPath, &period, &ticks, quiet);
  } else {
    // The counts as the log holds them, from the read-out.
    RGAUGECOUNTS c;
    _RGAUGEREADCOUNTS(&c);
    period = c.Granularity, ticks = c.Duration;
    if (!quiet)
      std::fprintf(report, "Profile Duration = %.2f seconds [%lu ticks], the log not read back from a FIFO or device\n",
                   static_cast<double>(ticks) * period / 1000, ticks);
  }
  if (!quiet) {
    std::fprintf(report, "%ld frames in %.2f s (%.2f ms a frame)\n", frames, ran, ran * 1000 / (frames ? frames : 1));
    if (rgaugelog::BudgetSpent(ticks, static_cast<uint32_t>(o.budget), static_cast<uint32_t>(period)))
      std::fprintf(report, "the profile stopped at its %ld-second budget: the last %.2f s of the loop are not in it\n",
                   o.budget, ran > o.budget ? ran - o.budget : 0.0);
    std::fprintf(report, "log written to %s\n", shownAs.c_str());
  }
  if (const std::string e = cli::StandardOutputFailure(); !e.empty()) cmd.Fail(e);
  if (const int sig = g_signal.load()) {
    cli::SayStopped(sig, ran, "log written to " + shownAs);
    return 128 + sig;
  }
  return 0;
}
