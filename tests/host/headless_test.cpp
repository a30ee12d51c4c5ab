// w31-host for real, without a window: the profiler's real timer, TWINMIX
// through the platform's wave output into the file device, the effects at
// their scripted times.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "host/mix.h"
#include "support/process.h"
#include "support/wav.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
};

Outcome Host(const fs::path& cwd, const std::string& args, const std::string& env = "") {
  Child c({"/bin/sh", "-c",
           "cd '" + cwd.string() + "' && exec " + env + " '" + BuiltCommand("w31-host") + "' " + args + " 2>&1"});
  Outcome r;
  r.out = c.ReadAll(60000);
  r.code = c.Wait(10000);
  return r;
}

using testing_support::ReadFile;

using host_test::B;
using host_test::Mix;

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("w31_host_" + std::to_string(::getpid()));
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

// The profile log of a two-second run: CR LF lines, every region by name,
// in region order.
void ExpectTheLogOfTwoSeconds(const fs::path& path) {
  const std::string log = ReadFile(path);
  ASSERT_FALSE(log.empty());
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at " << i;
    }
    if (log[i] == '\r') {
      ASSERT_TRUE(i + 1 < log.size() && log[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.size() - 1));
  ASSERT_EQ(lines.size(), 18u) << log;
  EXPECT_EQ(lines[0], "Run Gauge Log [profile.log]:");
  EXPECT_EQ(lines[2], "Profile Tick Granularity = 1ms");
  double seconds = 0;
  unsigned long ticks = 0;
  ASSERT_EQ(std::sscanf(lines[4].c_str(), "Profile Duration = %lf seconds [%lu ticks]", &seconds, &ticks), 2)
      << lines[4];
  EXPECT_NEAR(seconds, ticks / 1000.0, 0.006);
  EXPECT_GT(seconds, 1.5) << "the real timer ticked through the run";
  EXPECT_LT(seconds, 2.5);
  EXPECT_EQ(lines[6], "Profile Histogram:");
  const char* names[] = {"Root Node", "Frame", "Update", "Render", "Sprites", "Overlay", "Present", "Idle"};
  int sum = 0;
  for (int k = 0; k < 8; ++k) {
    const std::string& row = lines[8 + k];
    // "#NN", a blank, the name right-aligned in 16 columns, " [PPP%]: ", the bar.
    ASSERT_GE(row.size(), 29u) << row;
    EXPECT_EQ(row.substr(0, 4), "#0" + std::to_string(k) + " ");
    EXPECT_EQ(row.substr(4, 16), std::string(16 - std::strlen(names[k]), ' ') + names[k]);
    unsigned percent = 0;
    char bar[2] = {};
    ASSERT_EQ(std::sscanf(row.c_str() + 20, " [%3u%%]:%1c", &percent, bar), 2) << row;
    EXPECT_EQ(bar[0], ' ');
    sum += static_cast<int>(percent);
  }
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[17], "");
  EXPECT_LE(sum, 100);
  EXPECT_GE(sum, 92) << "every region is named: only the truncation of eight rows is lost";
}

// The sound: 8-bit mono at the device rate, exactly two seconds, the two
// blocks queued first silent, then sound that is neither silence nor
// clipped throughout.
void ReadTwoSecondsOfSound(const fs::path& path, std::vector<uint8_t>* sound) {
  int rate = 0;
  *sound = testing_support::ReadU8Wav(path.string(), &rate);
  const std::vector<uint8_t>& out = *sound;
  EXPECT_EQ(rate, static_cast<int>(host::kRate));
  ASSERT_EQ(out.size(), 2 * host::kRate);

  for (uint32_t n = 0; n < 2 * B; ++n) ASSERT_EQ(out[n], 128) << "the two blocks queued first are silent, at " << n;
  double energy = 0;
  size_t clipped = 0;
  for (uint32_t n = 2 * B; n < out.size(); ++n) {
    energy += (out[n] - 128.0) * (out[n] - 128.0);
    clipped += out[n] == 0 || out[n] == 255;
  }
  EXPECT_GT(std::sqrt(energy / (out.size() - 2 * B)), 12.0) << "not silence";
  EXPECT_LT(clipped, out.size() / 50) << "not clipped throughout";
}

// Sample for sample: the music from the third block on, and each effect
// from the block the mixer filled after its hand-over. The script asks for
// an effect once the played time reaches its cue; the next completion
// takes it and fills the block that plays after the one queued.
void ExpectEachEffectInPlace(const std::vector<uint8_t>& out) {
  const host_test::HostMix mix;
  uint32_t previousEnd = 2 * B;
  for (const host_test::Cue& c : host_test::kCues) {
    const host::Samples fx = host::EffectSound(c.effect);
    const uint32_t cue = static_cast<uint32_t>(std::lround(c.at * host::kRate));
    // The played count reaches the cue at the end of block ceil(cue / B) - 1,
    // counted just before that block goes back to the mixer. A frame that
    // looks in between hands the effect over in time for that completion to
    // take it (one block earlier than usual); otherwise the next one does.
    const uint32_t earliest = ((cue + B - 1) / B + 1) * B;
    auto startsAt = [&](uint32_t n) {
      for (uint32_t j = 0; j < 1000; ++j)
        if (out[n + j] != Mix(mix.MusicAt(n + j), mix.vol1[fx[j]])) return false;
      return true;
    };
    uint32_t onset = 0;
    for (uint32_t n = cue; n < cue + 8 * B && !onset; ++n)
      if (startsAt(n)) onset = n;
    ASSERT_NE(onset, 0u) << host::kEffectNames[c.effect] << " not found after its cue at " << c.at << " s";
    EXPECT_EQ(onset % B, 0u) << host::kEffectNames[c.effect] << " starts on a block";
    EXPECT_GE(onset, earliest) << host::kEffectNames[c.effect];
    EXPECT_LE(onset, earliest + 3 * B) << host::kEffectNames[c.effect] << " at most two blocks later than usual";
    // Up to it, channel 1 was silent or still in the last effect's tail.
    for (uint32_t n = previousEnd; n < onset; ++n)
      ASSERT_EQ(out[n], mix.MusicAt(n)) << "only the music before " << host::kEffectNames[c.effect] << ", at " << n;
    previousEnd = onset + host::EffectLength(fx);
  }
}

// One run, looked at from every side.
TEST_F(Headless, TwoSecondsGiveAParsedLogAndTheMixWithEachEffectInPlace) {
  const Outcome r =
      Host(work_, "--headless --seconds 2 --out mix.wav --log profile.log --music-volume 70 --effects-volume 100");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("profile log written to profile.log"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sound written to mix.wav (2.00 s)"), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(ExpectTheLogOfTwoSeconds(work_ / "profile.log"));
  std::vector<uint8_t> sound;
  ASSERT_NO_FATAL_FAILURE(ReadTwoSecondsOfSound(work_ / "mix.wav", &sound));
  ExpectEachEffectInPlace(sound);
}

// The command line: refusals are one line and exit 1, and leave no file.
TEST_F(Headless, RefusalsAreOneLineAndCreateNothing) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--headless --out mix.mp3", "w31-host: --out takes a file name ending in .wav, not 'mix.mp3'"},
      {"--headless --seconds 0",
       "w31-host: --seconds takes seconds from 0.01 to 86400, in decimal (such as 2.5), not '0'"},
      {"--headless --seconds=x",
       "w31-host: --seconds takes seconds from 0.01 to 86400, in decimal (such as 2.5), not 'x'"},
      {"--headless --out nowhere/x.wav", "w31-host: --out nowhere/x.wav cannot be written: no directory nowhere"},
      {"--headless --log nowhere/p.log", "w31-host: --log nowhere/p.log cannot be written: no directory nowhere"},
      {"--headless --sprites 0", "w31-host: --sprites takes a whole number from 1 to 5000, not '0'"},
      {"--bogus", "w31-host: unknown option '--bogus' (see w31-host --help)"},
      {"extra", "w31-host: unexpected argument 'extra'"},
      {"--headless --music no-such.wav", "w31-host: --music no-such.wav cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    const Outcome r = Host(work_, c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.out, std::string(c.says) + "\n") << c.args;
    EXPECT_TRUE(fs::is_empty(work_)) << c.args;
  }
  const Outcome help = Host(work_, "--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: w31-host [options]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("b, f12"), std::string::npos) << "the keys are in --help";
  const Outcome version = Host(work_, "--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("w31-host ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(work_));
}

// A music file longer than a segment (10 s, 16-bit) plays whole and in order
// on channel 0 in real time, across the refills of its ring and its ring's
// first round, and the closing line counts no late refill.
TEST_F(Headless, AMusicFileLongerThanASegmentPlaysWhole) {
  std::vector<short> music(10 * host::kRate);
  for (size_t k = 0; k < music.size(); ++k)
    music[k] = static_cast<short>(12000 * std::sin(k * (0.01 + k * 1e-7)) + 3000 * std::sin(k * 0.3));
  SF_INFO info{};
  info.samplerate = host::kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open((work_ / "song.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_write_short(f, music.data(), static_cast<sf_count_t>(music.size()));
  sf_close(f);
  const Outcome r =
      Host(work_, "--headless --seconds 3.5 --out mix.wav --music song.wav --music-volume 100 --effects-volume 0");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("sound written to mix.wav (3.50 s, 0 late refills of the music)"), std::string::npos) << r.out;
  const std::vector<uint8_t> out = testing_support::ReadU8Wav((work_ / "mix.wav").string());
  ASSERT_EQ(out.size(), 77175u);
  const size_t B = host::kBlock;
  for (size_t k = 0; k < out.size(); ++k) {
    // The two silent blocks, then each 16-bit sample rounded half up to 8 bits.
    const int expected = k < 2 * B ? 128 : static_cast<int>(std::floor(music[k - 2 * B] / 256.0 + 0.5)) + 128;
    ASSERT_EQ(out[k], expected) << "at " << k;
  }
}

TEST_F(Headless, WithoutASoundCardTheSoundGoesToAFileAndSaysSo) {
  // An audio driver SDL does not have stands for a machine without a card.
  const Outcome r = Host(work_, "--headless --seconds 0.5", "env SDL_AUDIODRIVER=none-here");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("w31-host: no sound card opens (Audio target 'none-here' not available): the sound goes to "
                       "w31-host.wav\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("sound written to w31-host.wav (0.50 s)"), std::string::npos) << r.out;
  // Half a second is 11,025 bytes: an odd chunk, padded to even.
  EXPECT_EQ(fs::file_size(work_ / "w31-host.wav"), 44u + host::kRate / 2 + 1);
  EXPECT_TRUE(fs::exists(work_ / "w31-host.log")) << "the log's default place";
}

// Every size the command line takes draws inside its frame: the smallest,
// narrow ones where the gauges' text passes the right edge, a tall one.
TEST_F(Headless, EverySizeItTakesIsDrawnWithinTheFrame) {
  for (const char* size : {"320x240", "321x600", "400x300", "410x240", "1920x1080"}) {
    const Outcome r = Host(work_, std::string("--headless --seconds 0.3 --out x.wav --size ") + size);
    EXPECT_EQ(r.code, 0) << size << ": " << r.out;
  }
}

// Ctrl-C, a kill or a hang-up ends the run as its end would: the log written and
// printed, the WAV file whole, and the signal in the exit status.
TEST_F(Headless, ASignalEndsTheRunWithTheLogWritten) {
  struct Case {
    int sig;
    int code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    Child run({"/bin/sh", "-c",
               "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") +
                   "' --headless --seconds 60 --out mix.wav 2>&1"});
    // Under way: half a second of sound in the file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (!(fs::file_size(work_ / "mix.wav", ec) > 44 + host::kRate / 2 && !ec) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.Kill(c.sig);
    const std::string out = run.ReadAll(20000);
    EXPECT_EQ(run.Wait(10000), c.code) << out;
    EXPECT_NE(out.find("Profile Histogram:"), std::string::npos) << out;
    EXPECT_NE(out.find("profile log written to w31-host.log"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(work_ / "w31-host.log").rfind("Run Gauge Log [w31-host.log]:\r\n", 0), 0u);
    SF_INFO info{};
    SNDFILE* f = sf_open((work_ / "mix.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_GE(info.frames, host::kRate / 2) << "a valid WAV file of what was played";
    const auto data = static_cast<uint64_t>(info.frames);
    EXPECT_EQ(fs::file_size(work_ / "mix.wav"), 44 + data + (data & 1)) << "its header is true (an odd chunk padded)";
    fs::remove(work_ / "mix.wav");
    fs::remove(work_ / "w31-host.log");
  }
}

TEST_F(Headless, WithoutADisplayTheWindowIsRefusedInOneLine) {
  struct Case {
    const char* env;
    const char* says;
  } cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER",
       "w31-host: cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set); try --headless"},
      {"env -u SDL_VIDEODRIVER DISPLAY= WAYLAND_DISPLAY=",
       "w31-host: cannot open a window: no display (DISPLAY and WAYLAND_DISPLAY are not set); try --headless"},
      // No X server listens on display 65000: SDL must not fall back to a
      // display that shows nothing.
      {"env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:65000",
       "w31-host: cannot open a window: DISPLAY :65000 cannot be reached; try --headless"},
      // SDL's drivers without a screen would run the program unseen.
      {"env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=offscreen",
       "w31-host: cannot open a window: SDL_VIDEODRIVER=offscreen names no window system (x11, wayland); try "
       "--headless"},
      {"env -u WAYLAND_DISPLAY DISPLAY=:65000 SDL_VIDEODRIVER=dummy,offscreen",
       "w31-host: cannot open a window: SDL_VIDEODRIVER=dummy,offscreen names no window system (x11, wayland); try "
       "--headless"},
      {"env -u DISPLAY WAYLAND_DISPLAY=w31-none SDL_VIDEODRIVER=x11",
       "w31-host: cannot open a window: no display (DISPLAY is not set); try --headless"},
  };
  for (const Case& c : cases) {
    // (Under LeakSanitizer: SDL's probe leaves a suppressed leak in libdbus,
    // whose count would follow the one line.)
    const Outcome r =
        Host(work_, "--seconds 1", std::string(c.env) + " LSAN_OPTIONS=\"$LSAN_OPTIONS:print_suppressions=0\"");
    EXPECT_EQ(r.code, 1) << c.env;
    EXPECT_EQ(r.out, std::string(c.says) + "\n") << c.env;
    EXPECT_TRUE(fs::is_empty(work_)) << "nothing written before the window";
  }
}

// A WAV file's header is true when its sizes match what the file holds (an
// odd chunk padded to even).
void ExpectTrueHeader(const fs::path& wav) {
  const std::string bytes = ReadFile(wav);
  ASSERT_GE(bytes.size(), 44u) << wav;
  auto at = [&bytes](size_t i) {
    return uint32_t(uint8_t(bytes[i])) | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint32_t(uint8_t(bytes[i + 2])) << 16 |
           uint32_t(uint8_t(bytes[i + 3])) << 24;
  };
  const uint32_t data = at(40);
  EXPECT_EQ(bytes.size(), 44 + data + (data & 1)) << wav;
  EXPECT_EQ(at(4), 36 + data + (data & 1)) << wav;
}

// A small filesystem of the test's own, filled all but its last few
// kilobytes; unmounted when done. Root only.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0) return;
    mounted_ = true;
    std::ofstream fill(dir_ / "fill", std::ios::binary);
    const std::string block(4096, '\0');
    for (int k = 0; k < 256 - 8; ++k) fill.write(block.data(), block.size());
  }
  ~FullDisk() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A disk that fills up under the WAV file (and under the log) is one line
// naming what could not be written, and exit 1; the WAV's header stays true
// to what reached the disk.
TEST_F(Headless, AFullDiskIsOneLineAndExit1) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  struct Case {
    const char* log;
    const char* says;  // the line, up to the profiler's own words on its log
  } cases[] = {
      {"p.log", "w31-host: cannot write full/mix.wav: No space left on device\n"},
      {"full/p.log",
       "w31-host: cannot write full/mix.wav: No space left on device; cannot write the profile log full/p.log: No "
       "space "
       "left on device\n"},
  };
  for (const Case& c : cases) {
    FullDisk disk(work_ / "full");
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    Child run({"/bin/sh", "-c",
               "cd '" + work_.string() + "' && exec '" + BuiltCommand("w31-host") +
                   "' --headless --seconds 30 --out full/mix.wav --log " + c.log + " 2>err.txt"});
    const std::string out = run.ReadAll(60000);
    EXPECT_EQ(run.Wait(10000), 1) << c.log << ": " << out;
    const std::string err = ReadFile(work_ / "err.txt");
    EXPECT_EQ(err.rfind(c.says, 0), 0u) << c.log << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_EQ(err.back(), '\n') << err;
    EXPECT_EQ(out.find("sound written"), std::string::npos) << "no success told: " << out;
    ExpectTrueHeader(work_ / "full/mix.wav");
    EXPECT_GT(fs::file_size(work_ / "full/mix.wav"), 44u) << "what fitted is there";
    if (std::string(c.log) == "p.log") {
      EXPECT_EQ(ReadFile(work_ / "p.log").rfind("Run Gauge Log [p.log]:\r\n", 0), 0u) << "the log elsewhere is written";
    }
  }
}

// --out takes what twinmix-play's --out takes: a .wav name in any case, and
// a FIFO or a device that is there, written through and left what it was.
TEST_F(Headless, OutTakesAWavNameInAnyCaseAFifoAndADevice) {
  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod((work_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  // The FIFO's reader, there before the program opens it.
  Child reader(
      {"/bin/sh", "-c", "exec cat '" + (work_ / "fifo").string() + "' > '" + (work_ / "from-fifo.wav").string() + "'"});
  for (const char* out : {"MIX.WAV", "fifo", "null"}) {
    if (std::string(out) == "null" && !root) continue;  // mknod needs root
    const Outcome r = Host(work_, std::string("--headless --seconds 0.5 --out ") + out);
    EXPECT_EQ(r.code, 0) << out << ": " << r.out;
    EXPECT_NE(r.out.find(std::string("sound written to ") + out + " (0.50 s)"), std::string::npos) << r.out;
  }
  EXPECT_EQ(fs::file_size(work_ / "MIX.WAV"), 44u + host::kRate / 2 + 1);
  EXPECT_TRUE(fs::is_fifo(work_ / "fifo")) << "the FIFO is still one";
  EXPECT_EQ(reader.Wait(5000), 0) << "the FIFO's writer closed it";
  // A stream's header (it cannot be brought up to date), and the samples.
  EXPECT_EQ(fs::file_size(work_ / "from-fifo.wav"), 44u + host::kRate / 2) << "its reader had the sound";
  if (root) {
    EXPECT_TRUE(fs::is_character_file(work_ / "null")) << "the device is still one";
  }
}

}  // namespace
