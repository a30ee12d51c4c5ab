// w31-host: an interactive host of the three companions. A small scene of
// drifting sprites, profiled with RUNGAUGE, with music and effects mixed by
// TWINMIX on the sound card, and the boss key that starts boss. With
// --headless the same loop runs without a window, at a fixed frame rate,
// with its effects at fixed times.
#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bosskey.h"
#include "cli.h"
#include "profiler.h"
#include "rgaugelog.h"
#include "scene.h"
#include "sound.h"
#include "window.h"

namespace {

using namespace host;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kFrameRate = 60;
constexpr const char* kProgram = "w31-host";

struct Options {
  bool headless = false;
  double seconds = 0;  // 0: until quit (headless: 5)
  std::string out, log = "w31-host.log", timeline, music, folded;
  int sprites = 300;
  int volume[2] = {80, 100};
  int width = 800, height = 600;
};

// The headless run's effects, by the sound's clock: one pass of the five
// every two seconds.
struct Cue {
  double at;
  Effect effect;
};
constexpr Cue kScript[] = {{0.25, kZap}, {0.60, kCoin}, {0.95, kBoom}, {1.35, kJump}, {1.70, kPowerUp}};
constexpr double kScriptPeriod = 2.0;

// SIGINT, SIGTERM or SIGHUP, once one came. The handler may run on any
// thread of the process (the wave device's too): a lock-free atomic, not a
// volatile.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler also writes a byte here, so that a sleep between two frames
// ends with the signal rather than at the next frame's time.
int g_wake[2] = {-1, -1};

bool CatchEndingSignals() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kProgram, std::strerror(errno));
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    const int saved = errno;
    g_signal = sig;
    const char byte = 0;
    (void)!::write(g_wake[1], &byte, 1);  // full already: a wake is pending anyway
    errno = saved;
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return true;
}

// Sleeps until deadline, or until a signal that ends the run has come. The
// profiler's ticks and the wave device's completions cut the wait short: it
// goes on for what is left.
void SleepUntilSignal(Clock::time_point deadline) {
  pollfd wake{g_wake[0], POLLIN, 0};
  while (!g_signal) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(&wake, 1, &t, nullptr);
  }
}

std::string KeysText() {
  std::string t = "keys:\n";
  for (const KeyHelp& k : kKeys) {
    std::string left = std::string("  ") + k.keys;
    left.resize(24, ' ');  // under the options' help
    t += left + k.what + "\n";
  }
  return t;
}

Options ParseCommandLine(int argc, char** argv, cli::Parser* parser) {
  Options o;
  cli::Parser& p = *parser;
  p.Flag("headless", 0, "run without a window, at 60 frames a second, with scripted effects", &o.headless)
      .Value("seconds", "S",
             std::string("stop after S seconds, ") + cli::kSecondsRange + "\n(default: until quit; 5 with --headless)",
             [&o](const std::string& v) { o.seconds = cli::Seconds(v); })
      .Value("out", "FILE.wav",
             "write the sound to a WAV file instead of the sound card\n"
             "(a name ending in .wav, '-' for standard output, or an\n"
             "existing device or FIFO;\n"
             "without a card, --headless writes w31-host.wav)",
             [&o](const std::string& v) { o.out = v; })
      .Value("log", "FILE", "where the profile log goes at exit (default: w31-host.log;\n'-' for standard output)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("takes a file name");
               o.log = v;
             })
      .Value("timeline", "FILE.csv",
             "write each second's profile shares to FILE.csv\n"
             "(rungauge-report --timeline draws it; '-' for standard\n"
             "output)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("takes a file name");
               o.timeline = v;
             })
      .Value("folded", "FILE",
             "write the session's region paths to FILE in folded-stack\n"
             "text (rungauge-report FILE draws the flame chart)",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("takes a file name");
               o.folded = v;
             })
      .Value("sprites", "N", "sprites in the scene, 1 to 5000 (default 300)",
             [&o](const std::string& v) { o.sprites = static_cast<int>(cli::Integer(v, 1, 5000)); })
      .Value("music", "FILE",
             "play an audio file (WAV, or anything libsndfile reads) as the\n"
             "music, looped whole, in place of the loop made here",
             [&o](const std::string& v) {
               if (v.empty()) throw cli::BadValue("takes a file name");
               o.music = v;
             })
      .Value("music-volume", "P", "music volume in percent, 0 to 200 (default 80)",
             [&o](const std::string& v) { o.volume[0] = static_cast<int>(cli::Integer(v, 0, 200)); })
      .Value("effects-volume", "P", "effects volume in percent, 0 to 200 (default 100)",
             [&o](const std::string& v) { o.volume[1] = static_cast<int>(cli::Integer(v, 0, 200)); })
      .Value("size", "WxH", "the window's first size (default 800x600)",
             [&o](const std::string& v) {
               int w = 0, h = 0;
               char x = 0, rest = 0;
               if (std::sscanf(v.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w < 320 || h < 240 ||
                   w > 8192 || h > 8192)
                 throw cli::BadValue("takes WIDTHxHEIGHT from 320x240 to 8192x8192, not '" + v + "'");
               o.width = w, o.height = h;
             })
      .Verbose("say nothing but errors: no progress line, no histogram and\nno report at the end",
               "also say where the sound, the log and the timeline go")
      .Footer(KeysText() +
              "\nAt exit the profile log is written and its histogram printed. Without a sound\n"
              "card the window runs silent unless --out is given. What goes to standard\n"
              "output (--out -, --log -, --timeline - or --folded -) is one of them at most;\n"
              "the histogram and the report then go to standard error. A progress line shows on\n"
              "a terminal once the run passes a second (none with -q). A signal ends the run\n"
              "with one last line: \"w31-host: stopped by SIGINT after 2.31 s; profile log\n"
              "written to w31-host.log\".\n"
              "examples:\n"
              "  w31-host                              # the window, sound on the card\n"
              "  w31-host --headless --seconds 2 --out mix.wav\n");
  p.Parse(argc, argv);
  // The files must be writable before anything starts.
  p.CheckWritable("log", o.log);
  if (!o.out.empty()) p.CheckWavOutput("out", o.out);
  if (!o.timeline.empty()) p.CheckWritable("timeline", o.timeline);
  if (!o.folded.empty()) p.CheckWritable("folded", o.folded);
  if (!o.music.empty()) p.CheckReadable("--music " + o.music, o.music);
  if (o.headless && o.seconds == 0) o.seconds = 5;
  return o;
}

class Host;
Host* g_host = nullptr;  // the run, for the X server's loss

class Host {
 public:
  explicit Host(const Options& o) : o_(o), scene_(o.sprites, o.width, o.height) {}
  int Run();

 private:
  bool OpenWindow();
  bool OpenSound();
  bool StartProfile();
  bool RunFrames();
  void ReadProfile();
  void TimelineRow(const RGAUGECOUNTS& counts);
  bool TimeUp() const;
  void UpdateFrame();
  void RenderFrame();
  void PresentFrame();
  void IdleToNextFrame();
  void HandleEvents();
  void HandleKey(SDL_Keycode k);
  void RunScript(double playedSeconds);
  void BossKey();
  void Event(const char* what) {
    if (timeline_ && profiler_.running())
      timeline_.Event(std::chrono::duration<double>(Clock::now() - start_).count(), what, profiler_.Read());
  }
  void Say(const std::string& m) {
    gauges_.message = m;
    messageUntil_ = Clock::now() + std::chrono::seconds(2);
  }
  double SoundSeconds() const { return sound_ ? static_cast<double>(sound_->BytesPlayed()) / kRate : 0; }
  [[noreturn]] void LostDisplay();
  int Finish(bool timeUp);
  std::string WriteLog();
  std::string StopSound(bool timeUp);

  const Options& o_;
  std::unique_ptr<Window> window_;
  Profiler profiler_;
  Timeline timeline_;
  FoldedPaths folded_;
  std::unique_ptr<Sound> sound_;
  Scene scene_;
  Frame frame_;
  Gauges gauges_;
  bool overlay_ = true, quit_ = false, boss_ = false;
  Clock::time_point start_{}, next_{}, nextSecond_{}, fpsFrom_{}, messageUntil_{};
  uint64_t frames_ = 0, fpsFrames_ = 0;
  size_t nextCue_ = 0;
  std::string soundNote_, failure_;  // failure_: why the run could not go on
  bool displayLost_ = false;
  cli::Progress progress_;
  std::string soundDone_;  // what became of the sound, for a signal's last line
  // The card's underruns once its first second had played (-1: not yet):
  // a start that the device cannot keep up with shows here.
  int64_t firstSecondUnderruns_ = -1;
};

// The outline: the window (unless headless), the profiler, the sound, the
// frames until the user quits or the time is up, and the end.
int Host::Run() {
  std::string error;
  if (!o_.headless && !OpenWindow()) return 1;
  if (!o_.headless) {
    int w, h;
    window_->Size(&w, &h);
    frame_.Resize(w, h);
    scene_.Resize(w, h);
  } else {
    frame_.Resize(o_.width, o_.height);
  }
  if (!profiler_.Load(&error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  if (!OpenSound() || !StartProfile()) return 1;
  const bool timeUp = RunFrames();
  return Finish(timeUp);
}

bool Host::OpenWindow() {
  std::string error;
  window_ = std::make_unique<Window>();
  if (window_->Open(o_.width, o_.height, &error)) {
    window_->OnLostDisplay([] { g_host->LostDisplay(); });
    return true;
  }
  std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
  return false;
}

// The card, or the --out file, or (headless, without a card) w31-host.wav;
// with a window and no card, silence. False when nothing could be opened
// that was asked for.
bool Host::OpenSound() {
  std::string error;
  Sound::Config sc;
  sc.out = o_.out;
  if (o_.headless) sc.fallback = "w31-host.wav";
  // A timed headless run's file holds exactly its time.
  if (o_.headless) sc.limit = static_cast<uint64_t>(std::llround(o_.seconds * kRate));
  sc.volume[0] = o_.volume[0];
  sc.volume[1] = o_.volume[1];
  sc.music = o_.music;
  sound_ = Sound::Open(sc, &soundNote_, &error);
  if (!sound_) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  if (!soundNote_.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, soundNote_.c_str());
  const std::string soundTo = sound_->where() == Sound::Where::kCard   ? "the sound card"
                              : sound_->where() == Sound::Where::kNone ? "nowhere (silent)"
                              : sound_->path() == "-"                  ? "standard output"
                                                                       : sound_->path();
  cli::Say(cli::Verbosity::kVerbose, "sound to %s; profile log to %s%s%s", soundTo.c_str(),
           o_.log == "-" ? "standard output" : o_.log.c_str(), o_.timeline.empty() ? "" : "; timeline to ",
           o_.timeline == "-" ? "standard output" : o_.timeline.c_str());
  gauges_.sound = sound_->where() == Sound::Where::kCard   ? "sound card"
                  : sound_->where() == Sound::Where::kFile ? "file " + fs::path(sound_->path()).filename().string()
                                                           : "silent";
  gauges_.silent = sound_->where() == Sound::Where::kNone;
  if (gauges_.silent) sound_.reset();
  return true;
}

// The timeline's file, and one run of the profile over the whole session
// (without --seconds, the longest a run can be: 4294967 s of 1 ms ticks);
// the bars and the timeline read it live. False when the timeline cannot
// be written.
bool Host::StartProfile() {
  std::string error;
  if (!o_.timeline.empty() && !timeline_.Open(o_.timeline, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  const uint32_t budget = o_.seconds > 0 ? static_cast<uint32_t>(std::ceil(o_.seconds)) + 10 : 4294967;
  if (!profiler_.Start(budget)) {
    const std::string why = w31::mm::LastTimerError();
    std::fprintf(stderr, "%s: cannot start the profile (%s); running unprofiled\n", kProgram,
                 why.empty() ? "the timer's capabilities cannot be read" : why.c_str());
  }
  gauges_.profileNote = "since start";
  return true;
}

// Frames until the user quits, a signal ends the run or the time is up;
// true for the last.
bool Host::RunFrames() {
  start_ = next_ = fpsFrom_ = Clock::now();
  nextSecond_ = start_ + std::chrono::seconds(1);
  while (!quit_ && !g_signal) {
    if (sound_ && !(failure_ = sound_->DeviceError()).empty()) return false;  // said at the end
    ReadProfile();
    if (TimeUp()) return true;
    {
      Scope frame(profiler_, kFrame);
      UpdateFrame();
      if (quit_) break;  // no frame drawn, shown or waited for after a quit
      RenderFrame();
      PresentFrame();
      IdleToNextFrame();
    }
    ++frames_;
    ++fpsFrames_;
    if (progress_.Due()) {
      const double ran = std::chrono::duration<double>(Clock::now() - start_).count();
      char line[96];
      if (o_.seconds > 0)
        std::snprintf(line, sizeof line, "%.1f of %.1f s, %llu frames", ran, o_.seconds,
                      static_cast<unsigned long long>(frames_));
      else
        std::snprintf(line, sizeof line, "%.1f s, %llu frames", ran, static_cast<unsigned long long>(frames_));
      progress_.Show(line);
    }
    if (boss_) {
      BossKey();
      next_ = Clock::now();
    }
  }
  return false;
}

// The read-out is a copy of the counts: the run goes on through it.
void Host::ReadProfile() {
  if (!profiler_.running()) return;
  const RGAUGECOUNTS counts = profiler_.Read();
  if (window_) {
    gauges_.profile.clear();
    const RGAUGEPATHS paths = profiler_.ReadPaths();
    for (const Share& s : Profiler::Shares(counts, &paths)) gauges_.profile.push_back({s.name, s.percent, s.total});
  }
  TimelineRow(counts);
}

// The timeline's row once its second has ended, from the frame loop and
// from the wait while boss covers the screen alike. A loop held up past
// more than one second's end writes one row, at the last of them, for all
// that was charged since the row before: the counts between are not known.
void Host::TimelineRow(const RGAUGECOUNTS& counts) {
  const auto now = Clock::now();
  if (!timeline_ || now < nextSecond_) return;
  const auto ended = nextSecond_ + std::chrono::duration_cast<Clock::duration>(now - nextSecond_) /
                                       std::chrono::seconds(1) * std::chrono::seconds(1);
  timeline_.Add(std::chrono::duration<double>(ended - start_).count(), counts);
  nextSecond_ = ended + std::chrono::seconds(1);
}

// Headless, the run goes by the sound's clock until S seconds have been
// played; with a window, by the wall clock.
bool Host::TimeUp() const {
  if (o_.seconds <= 0) return false;
  if (sound_ && o_.headless) return sound_->BytesPlayed() >= static_cast<uint64_t>(std::llround(o_.seconds * kRate));
  return Clock::now() - start_ >= std::chrono::duration<double>(o_.seconds);
}

void Host::UpdateFrame() {
  Scope update(profiler_, kUpdate);
  if (window_)
    HandleEvents();
  else if (sound_)
    RunScript(SoundSeconds());
  if (sound_) {
    sound_->Update();
    if (firstSecondUnderruns_ < 0 && sound_->where() == Sound::Where::kCard) {
      const w31::mm::WaveStats st = sound_->Stats();
      if (st.bytesPlayed >= kRate) firstSecondUnderruns_ = static_cast<int64_t>(st.underruns);
    }
    gauges_.level = sound_->Levels();
    gauges_.volume = {sound_->Volume(0), sound_->Volume(1)};
    gauges_.muted = sound_->muted();
  }
  scene_.Update(1 / kFrameRate);
  if (Clock::now() > messageUntil_) gauges_.message.clear();
  gauges_.frame = frames_;
  if (Clock::now() - fpsFrom_ >= std::chrono::milliseconds(500)) {
    gauges_.fps = fpsFrames_ / std::chrono::duration<double>(Clock::now() - fpsFrom_).count();
    fpsFrom_ = Clock::now();
    fpsFrames_ = 0;
  }
}

void Host::RenderFrame() {
  Scope render(profiler_, kRender);
  {
    Scope sprites(profiler_, kSprites);
    scene_.DrawWorld(frame_);
  }
  Scope overlay(profiler_, kOverlay);
  scene_.DrawGauges(frame_, gauges_);
  if (overlay_ && window_) scene_.DrawOverlay(frame_, gauges_);
}

void Host::PresentFrame() {
  // Headless there is nothing to show the frame on: the region stays, empty,
  // so that the log has the same rows either way.
  Scope present(profiler_, kPresent);
  if (window_) window_->Present(frame_);
}

void Host::IdleToNextFrame() {
  Scope idle(profiler_, kIdle);
  const auto frameTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kFrameRate));
  next_ += frameTime;
  const auto now = Clock::now();
  if (next_ < now - frameTime) next_ = now;  // a long stall is not caught up
  SleepUntilSignal(next_);
}

void Host::HandleKey(SDL_Keycode k) {
  auto effect = [this](Effect e) {
    if (sound_) sound_->Play(e);
    scene_.Burst(e);
    Say(std::string(kEffectNames[e]) + "!");
  };
  auto volume = [this](int ch, int step) {
    if (!sound_) return Say("no sound card: running silent");
    sound_->SetVolume(ch, sound_->Volume(ch) + step);
    Say(std::string(ch ? "effects " : "music ") + std::to_string(sound_->Volume(ch)) + "%");
  };
  switch (k) {
    case SDLK_SPACE: effect(kZap); break;
    case SDLK_1: effect(kCoin); break;
    case SDLK_2: effect(kBoom); break;
    case SDLK_3: effect(kJump); break;
    case SDLK_4: effect(kPowerUp); break;
    case SDLK_UP: volume(0, 10); break;
    case SDLK_DOWN: volume(0, -10); break;
    case SDLK_RIGHT: volume(1, 10); break;
    case SDLK_LEFT: volume(1, -10); break;
    case SDLK_m:
      if (!sound_)
        Say("no sound card: running silent");
      else
        sound_->Mute(!sound_->muted()), Say(sound_->muted() ? "muted" : "sound on");
      break;
    case SDLK_r:
      // The session's paths are kept across the clear.
      {
        const RGAUGECOUNTS before = profiler_.Read();
        folded_.Add(profiler_.ReadPaths(), before);
        timeline_.Clearing(before);
      }
      profiler_.ResetCounts();
      Event("counts cleared");
      gauges_.profileNote = "since r";
      Say("profile counts cleared");
      break;
    case SDLK_h: overlay_ = !overlay_; break;
    case SDLK_b:
    case SDLK_F12: boss_ = true; break;
    case SDLK_ESCAPE:
    case SDLK_q: quit_ = true; break;
    default: break;
  }
}

void Host::HandleEvents() {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) quit_ = true;
    if (e.type == SDL_KEYDOWN && !e.key.repeat) HandleKey(e.key.keysym.sym);
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
      frame_.Resize(e.window.data1, e.window.data2);
      scene_.Resize(e.window.data1, e.window.data2);
    }
  }
}

void Host::RunScript(double played) {
  // Cue n of the endless script falls at period * (n / 5) + its offset.
  constexpr size_t kCues = sizeof kScript / sizeof kScript[0];
  for (;;) {
    const Cue& c = kScript[nextCue_ % kCues];
    const double at = kScriptPeriod * static_cast<double>(nextCue_ / kCues) + c.at;
    if (played < at) return;
    sound_->Play(c.effect);
    scene_.Burst(c.effect);
    ++nextCue_;
  }
}

void Host::BossKey() {
  boss_ = false;
  const std::string path = FindBoss();
  if (path.empty()) {
    Say("no boss program beside w31-host or on path");
    std::fprintf(stderr, "%s: no boss program beside %s or on PATH\n", kProgram, w31::ProgramDirectory());
    return;
  }
  BossProcess boss;
  std::string error;
  if (sound_) sound_->Mute(true);
  // The run goes on: the time boss covers the screen is the host's Idle.
  Scope idle(profiler_, kIdle);
  if (!boss.Start(path, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    Say("boss would not start");
  } else {
    // The game hides while the cover shows (boss's window is smaller than
    // most screens) and comes back in place after it; its events keep being
    // taken meanwhile: keys meant for boss that reach us are dropped, a
    // close is kept.
    window_->Hide();
    Event("cover screen shown");
    int code = 0;
    while (!boss.Ended(&code) && !g_signal) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) quit_ = true;
      }
      if (sound_) sound_->Update();
      if (profiler_.running()) TimelineRow(profiler_.Read());
      SleepUntilSignal(Clock::now() + std::chrono::milliseconds(10));
    }
    Event("cover screen gone");
    window_->Show();  // with the keys, not left where boss's window was
    window_->Present(frame_);
    Say("back to work");
  }
  if (sound_) sound_->Mute(false);
}

// The X server has gone, and with it the window: the run ends here, from
// inside the call that found it out, as a signal would end it.
void Host::LostDisplay() {
  const char* display = std::getenv("DISPLAY");
  failure_ = std::string("lost the display ") + (display ? display : "") + " (its X server went away)";
  displayLost_ = true;
  // Never back into Xlib, whose connection is gone. The host is static: exit
  // destroys it, and what it made goes with it (the profiler's scratch
  // directory); the window has been let go, not closed.
  std::exit(Finish(false));
}

// The end, in the order the user sees it: the window goes at once, then the
// log is written and printed, then the sound device is closed. What went
// wrong, from the run to its end, is one line.
int Host::Finish(bool timeUp) {
  if (displayLost_) window_->Abandon();
  window_.reset();
  progress_.End();
  std::vector<std::string> failed;
  if (!failure_.empty()) failed.push_back(failure_);
  if (timeline_ && profiler_.running())
    timeline_.AddLast(std::chrono::duration<double>(Clock::now() - start_).count(), profiler_.Read());
  if (std::string e = WriteLog(); !e.empty()) failed.push_back(e);
  if (!o_.folded.empty()) {
    // The run is stopped: these are its last figures.
    const RGAUGECOUNTS last = profiler_.Read();
    folded_.Add(profiler_.ReadPaths(), last);
    if (std::string e; !folded_.Write(o_.folded, last.Duration, &e)) failed.push_back(e);
  }
  if (std::string e; !timeline_.Close(&e)) failed.push_back(e);
  if (std::string e = StopSound(timeUp); !e.empty() && e != failure_) failed.push_back(e);
  if (std::string e = cli::StandardOutputFailure(); !e.empty()) failed.push_back(e);
  if (failed.empty() && g_signal) {
    const std::string log = o_.log == "-" ? "standard output" : o_.log;
    cli::SayStopped(g_signal, std::chrono::duration<double>(Clock::now() - start_).count(),
                    "profile log written to " + log + soundDone_);
    return 128 + g_signal.load();
  }
  if (failed.empty()) return 0;
  std::string line;
  for (const std::string& f : failed) line += (line.empty() ? "" : "; ") + f;
  std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  return 1;
}

// Writes the profile log and prints its histogram; why not, when it could
// not be written.
std::string Host::WriteLog() {
  std::string text, error;
  // Standard output takes the log as a file would hold it, through a
  // private file: the library writes a log only to a path.
  const bool toStdout = o_.log == "-";
  cli::ScratchFile scratch;
  if (toStdout && !scratch.Make(kProgram, "the profile log", &error)) return error;
  const std::string path = toStdout ? scratch.path : o_.log, shownAs = toStdout ? "standard output" : o_.log;
  if (!profiler_.WriteLog(path, &text, &error)) {
    if (const size_t at = error.find(path); toStdout && at != std::string::npos)
      error.replace(at, path.size(), shownAs);
    return error;
  }
  const bool quiet = cli::CurrentVerbosity() == cli::Verbosity::kQuiet;
  FILE* report = cli::ReportStream();
  if (toStdout) {
    text = rgaugelog::Retitled(text, path, shownAs);
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else if (!quiet) {
    std::string shown;
    for (char c : text)
      if (c != '\r') shown += c;  // the file's lines end in CR LF
    std::fputs(shown.c_str(), report);
  }
  if (!quiet && profiler_.BudgetSpent())
    std::fprintf(report, "%s: the profile stopped at its %u-second budget\n", kProgram, profiler_.maxSeconds());
  if (!quiet)
    std::fprintf(report, "%s: %llu frames; profile log written to %s\n", kProgram,
                 static_cast<unsigned long long>(frames_), shownAs.c_str());
  // Out before the sound device is closed, which can wait on a sound server.
  std::fflush(stdout);
  return "";
}

// Closes the sound device and says what it did. A headless run on the card
// that reached its time plays its last blocks out, as the user asked to hear
// them; every other end takes them back at once. Why the sound could not be
// written, when it could not.
std::string Host::StopSound(bool timeUp) {
  if (!sound_) return "";
  const bool card = sound_->where() == Sound::Where::kCard;
  const w31::mm::WaveStats stats = sound_->Stop(/*playOut=*/card && timeUp && o_.headless);
  if (std::string failure = sound_->DeviceError(); !failure.empty()) return failure;
  // A streamed music file's late refills are gaps, as underruns are.
  const std::string late =
      sound_->MusicStreams() ? ", " + std::to_string(sound_->LateRefills()) + " late refills of the music" : "";
  const bool quiet = cli::CurrentVerbosity() == cli::Verbosity::kQuiet;
  FILE* report = cli::ReportStream();
  if (!card) {
    const std::string where = sound_->path() == "-" ? "standard output" : sound_->path();
    const double seconds = static_cast<double>(std::min(stats.bytesPlayed, sound_->limit())) / kRate;
    if (!quiet)
      std::fprintf(report, "%s: sound written to %s (%.2f s%s)\n", kProgram, where.c_str(), seconds, late.c_str());
    char done[64];
    std::snprintf(done, sizeof done, ", %.2f s of sound to ", seconds);
    soundDone_ = done + where;
    return "";
  }
  // A run shorter than a second: all of it was its first second.
  const uint64_t first = firstSecondUnderruns_ < 0 ? stats.underruns : static_cast<uint64_t>(firstSecondUnderruns_);
  if (!quiet)
    std::fprintf(report, "%s: %.2f s played on the sound card, %llu underruns (%llu in the first second)%s\n", kProgram,
                 static_cast<double>(stats.bytesPlayed) / kRate, static_cast<unsigned long long>(stats.underruns),
                 static_cast<unsigned long long>(first), late.c_str());
  char done[64];
  std::snprintf(done, sizeof done, ", %.2f s played on the sound card", static_cast<double>(stats.bytesPlayed) / kRate);
  soundDone_ = done;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  cli::Parser parser(kProgram, "",
                     "A small scene that uses all three: profiled with RUNGAUGE, sound mixed by TWINMIX,\n"
                     "and B starts boss.");
  static const Options options = ParseCommandLine(argc, argv, &parser);
  if (!CatchEndingSignals()) return 1;
  static Host host(options);  // static: the X server's loss ends the run by exit
  g_host = &host;
  return host.Run();
}
