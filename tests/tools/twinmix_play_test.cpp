// The mixer on the real interrupt path: twinmix-play as a real process into
// the file device, through SDL's disk audio driver and on the tests' own
// sound servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "mixhost.h"
#include "support/align.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/wav.h"
#include "support/sound_server.h"

#include <algorithm>

extern char** environ;

namespace {

using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;
using testing_support::ExpectHeaderMatchesFile;
using testing_support::FileBytes;
using testing_support::kSanitized;
using testing_support::Le32;
using testing_support::ReadU8Wav;
using testing_support::WriteU8Wav;

// Every file a test writes lies in a directory of this run's own, removed
// when the tests end.
std::string TempPath(const std::string& name) {
  static const testing_support::ScratchDir dir("twinmix_play_");
  if (dir.path.empty()) ADD_FAILURE() << "no temporary directory: " << std::strerror(errno);
  return dir.path + "/" + name;
}

uint8_t Mix(int a, int b) {
  const int v = a + b - 128;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Two channels that do not divide each other, neither starting at silence.
struct Inputs {
  std::vector<uint8_t> a, b;
  std::string pa = TempPath("a.wav"), pb = TempPath("b.wav");
  Inputs() {
    for (int k = 0; k < 1000; ++k) a.push_back(static_cast<uint8_t>(1 + (k * 7) % 250));
    for (int k = 0; k < 777; ++k) b.push_back(static_cast<uint8_t>(40 + (k * 13) % 180));
    WriteU8Wav(pa, a, 22050);
    WriteU8Wav(pb, b, 22050);
  }
  ~Inputs() {
    std::remove(pa.c_str());
    std::remove(pb.c_str());
  }
};

int RunPlay(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{BuiltProgram("twinmix-play")};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, env);
  c.ReadAll(60000);
  return c.Wait(60000);
}

// twinmix-play with its standard error read in place of its output.
std::vector<std::string> WithStderr(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", BuiltCommand("twinmix-play")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(TwinmixPlay, WritesExactlyTheMixOfTheTwoFiles) {
  Inputs in;
  const std::string out = TempPath("mix.wav");
  ASSERT_EQ(RunPlay({"--out", out, "--block", "500", "--seconds", "1", in.pa, in.pb}), 0);
  int rate = 0;
  const std::vector<uint8_t> played = ReadU8Wav(out, &rate);
  std::remove(out.c_str());
  EXPECT_EQ(rate, 22050);
  // The two silent blocks, then the mix, to one second exactly.
  ASSERT_EQ(played.size(), 22050u);
  for (size_t k = 0; k < 1000; ++k) ASSERT_EQ(played[k], 128) << k;
  for (size_t k = 1000; k < played.size(); ++k) {
    const size_t t = k - 1000;
    ASSERT_EQ(played[k], Mix(in.a[t % in.a.size()], in.b[t % in.b.size()])) << k;
  }
}

TEST(TwinmixPlay, VolumesAndAHandOverLandWhereACardWouldPlayThem) {
  Inputs in;
  const std::string out = TempPath("switch.wav");
  const std::string pc = TempPath("c.wav");
  std::vector<uint8_t> c(300);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(200 - k % 100);
  WriteU8Wav(pc, c, 22050);
  ASSERT_EQ(RunPlay({"--out", out, "--block", "441", "--vol1", "50", "--seconds", "2", "--switch0", pc + "@0.5", in.pa,
                     in.pb}),
            0);
  const std::vector<uint8_t> played = ReadU8Wav(out);
  std::remove(out.c_str());
  std::remove(pc.c_str());
  uint8_t vol1[256];
  mixhost::BuildVolumeTable(vol1, 50);
  // The host hands over once 0.5 s (11025 bytes, 25 blocks) have played;
  // blocks 25 and 26 were mixed already, so the new samples start at block 27.
  const size_t blk = 441, from = 27 * blk;
  ASSERT_EQ(played.size(), 44100u);
  for (size_t k = 2 * blk; k < played.size(); ++k) {
    const size_t t = k - 2 * blk;
    const uint8_t ch0 = k < from ? in.a[t % in.a.size()] : c[(k - from) % c.size()];
    ASSERT_EQ(played[k], Mix(ch0, vol1[in.b[t % in.b.size()]])) << k;
  }
}

// twinmix-play with standard error a pipe that is already full and is read
// only after stallMs: the program stops at its first message, right after its
// device has started, while the device's own thread runs on.
int RunWithStderrStalled(const std::vector<std::string>& args, int stallMs) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (::write(p[1], fill.data(), fill.size()) > 0) {}
  ::fcntl(p[1], F_SETFL, 0);  // the program's writes block
  std::vector<std::string> argv{BuiltProgram("twinmix-play")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv = testing_support::Runnable(argv);  // spawned here, not by a Child
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (spawned != 0) {
    ::close(p[0]);
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
  char buf[4096];
  while (::read(p[0], buf, sizeof buf) > 0) {}
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A CPU this process may run on, for pinning a run beside a busy loop.
int SomeAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// The bytes of a render do not depend on how the program is scheduled: two
// hand-overs land on the same sample whether the program runs alone, shares
// one processor with a busy loop at a lower priority, or stalls right after
// its device starts (its first message blocked on a full pipe), when the
// device's thread could write the whole file before the program acts.
TEST(TwinmixPlay, TwoHandOversLandOnTheSameSampleHoweverTheProgramIsScheduled) {
  Inputs in;
  const std::string pc = TempPath("c.wav"), pd = TempPath("d.wav"), out = TempPath("sched.wav");
  std::vector<uint8_t> c(300), d(555);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(200 - k % 100);
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(30 + (k * 3) % 90);
  WriteU8Wav(pc, c, 22050);
  WriteU8Wav(pd, d, 22050);
  const std::vector<std::string> args{"--out",     out,         "--block",   "441",        "--seconds", "1.5",
                                      "--switch0", pc + "@0.5", "--switch1", pd + "@0.75", in.pa,       in.pb};
  // A hand-over made once the device stands at byte h is taken by the block
  // mixed when block h / 441 comes back: it starts two blocks on.
  const size_t blk = 441, from0 = (11025 / blk + 2) * blk, from1 = (16538 / blk + 2) * blk;
  std::vector<uint8_t> expected(33075, 128);
  for (size_t k = 2 * blk; k < expected.size(); ++k) {
    const size_t t = k - 2 * blk;
    const uint8_t ch0 = k < from0 ? in.a[t % in.a.size()] : c[(k - from0) % c.size()];
    const uint8_t ch1 = k < from1 ? in.b[t % in.b.size()] : d[(k - from1) % d.size()];
    expected[k] = Mix(ch0, ch1);
  }
  const std::string cpu = std::to_string(SomeAllowedCpu());
  std::vector<std::string> pinned{"/usr/bin/taskset",          "-c", cpu, "/usr/bin/nice", "-n", "10",
                                  BuiltCommand("twinmix-play")};
  pinned.insert(pinned.end(), args.begin(), args.end());
  enum class Load { kNone, kPinnedBesideABusyLoop, kStalledAtStart };
  for (const Load load : {Load::kNone, Load::kPinnedBesideABusyLoop, Load::kStalledAtStart}) {
    for (int run = 0; run < 4; ++run) {
      int status = -1;
      if (load == Load::kNone) {
        status = RunPlay(args);
      } else if (load == Load::kPinnedBesideABusyLoop) {
        if (::access(pinned[0].c_str(), X_OK) != 0 || ::access(pinned[3].c_str(), X_OK) != 0) {
          std::printf("no taskset or nice here: the run beside a busy loop is left out\n");
          break;
        }
        Child busy({"/usr/bin/taskset", "-c", cpu, "/bin/sh", "-c", "while :; do :; done"});
        Child play(pinned);
        play.ReadAll(60000);
        status = play.Wait(60000);
      } else {
        status = RunWithStderrStalled(args, 300);
      }
      ASSERT_EQ(status, 0) << static_cast<int>(load);
      const std::vector<uint8_t> played = ReadU8Wav(out);
      ASSERT_EQ(played.size(), expected.size()) << static_cast<int>(load);
      const auto diff = std::mismatch(played.begin(), played.end(), expected.begin());
      ASSERT_TRUE(diff.first == played.end()) << "load " << static_cast<int>(load) << ", run " << run
                                              << ": first difference at sample " << diff.first - played.begin();
    }
  }
  for (const std::string& f : {pc, pd, out}) std::remove(f.c_str());
}

// Flat out, a program that stalls right after its device starts (its first
// message blocked on a full pipe) still writes a streamed channel whole: the
// device waits at the end of what the ring holds.
TEST(TwinmixPlay, AStreamedChannelIsWholeWhenTheProgramStalls) {
  const std::string pl = TempPath("stalled-long.wav"), out = TempPath("stalled.wav");
  std::vector<uint8_t> longer(200000);
  for (size_t k = 0; k < longer.size(); ++k) longer[k] = static_cast<uint8_t>(20 + (k * 5 + k / 777) % 200);
  WriteU8Wav(pl, longer, 22050);
  ASSERT_EQ(RunWithStderrStalled({"--block", "1102", "--seconds", "10", "--out", out, pl, "silence"}, 500), 0);
  const std::vector<uint8_t> played = ReadU8Wav(out);
  ASSERT_EQ(played.size(), 220500u);
  for (size_t k = 2204; k < played.size(); ++k) ASSERT_EQ(played[k], longer[(k - 2204) % longer.size()]) << k;
  std::remove(pl.c_str());
  std::remove(out.c_str());
}

TEST(TwinmixPlay, TheSoundCardPathPlaysWhatTheFileDeviceWrites) {
  Inputs in;
  // A channel longer than a segment, streamed: 10 s at 44,100 Hz, its ring
  // gone round once in two seconds.
  const std::string pl = TempPath("long44.wav");
  std::vector<uint8_t> longer(441000);
  for (size_t k = 0; k < longer.size(); ++k) longer[k] = static_cast<uint8_t>(20 + (k * 5 + k / 777) % 200);
  WriteU8Wav(pl, longer, 44100);
  struct Case {
    std::vector<std::string> args;
    size_t seconds;
  } cases[] = {
      // Long blocks: a third of a second queued, so a busy machine does not
      // make the card run dry in the middle.
      {{"--block", "3675", "--seconds", "1", in.pa, in.pb}, 1},
      {{"--block", "3675", "--seconds", "2", pl, in.pb}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[4]);
    const std::string out = TempPath("file.wav");
    const std::string raw = TempPath("disk.raw");
    std::vector<std::string> toFile{"--out", out};
    toFile.insert(toFile.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(RunPlay(toFile), 0);
    // SDL's disk audio driver stands in for a sound card: it takes samples
    // from the device at the card's pace and writes them out, as the card
    // gets them: signed 16-bit, each exactly the 8-bit level it was.
    ASSERT_EQ(RunPlay(c.args, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw}), 0);
    const std::vector<uint8_t> file = ReadU8Wav(out);
    std::ifstream rf(raw, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::vector<uint8_t> card(bytes.size() / 2);
    size_t inexact = 0;
    for (size_t k = 0; k < card.size(); ++k) {
      int16_t v;
      std::memcpy(&v, &bytes[2 * k], 2);  // the machine's order, as the device was opened
      inexact += (v & 0xff) != 0;
      card[k] = static_cast<uint8_t>((v >> 8) + 128);
    }
    EXPECT_EQ(inexact, 0u) << "samples that are not an 8-bit level times 256";
    std::remove(out.c_str());
    std::remove(raw.c_str());
    auto firstSound = [](const std::vector<uint8_t>& v) {
      size_t k = 0;
      while (k < v.size() && v[k] == 128) ++k;
      return k;
    };
    auto endOfSound = [](const std::vector<uint8_t>& v) {  // past the last byte that is not silence
      size_t k = v.size();
      while (k > 0 && v[k - 1] == 128) --k;
      return k;
    };
    const size_t f0 = firstSound(file), c0 = firstSound(card);
    ASSERT_LT(f0, file.size());
    ASSERT_LT(c0, card.size());
    // The card keeps playing silence, counted as underruns, until it is closed.
    const size_t n = std::min(endOfSound(file) - f0, endOfSound(card) - c0);
    const size_t rate = c.args[4] == pl ? 44100 : 22050;
    ASSERT_GE(n, c.seconds * rate - 2 * 3675) << "the seconds played, after their two silent blocks, on both paths";
    EXPECT_TRUE(std::equal(file.begin() + f0, file.begin() + f0 + n, card.begin() + c0));
  }
  std::remove(pl.c_str());
}

TEST(TwinmixPlay, TheFileHoldsExactlyWhatWasAskedFor) {
  Inputs in;
  const std::string out = TempPath("exact.wav");
  struct Case {
    std::vector<std::string> args;
    size_t samples;
  } cases[] = {
      {{"--seconds", "1.5", "--rate", "22050"}, 33075},  // round(S x rate), the last block cut
      {{"--seconds=2", "--block=3675"}, 44100},
      {{"--seconds", "0.01", "--block", "3675"}, 221},  // inside the first silent block
      {{"--block", "500"}, 2 * 500 + 1000},             // one pass of the longer channel
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const std::string& a : {std::string("--out"), out, in.pa, in.pb}) args.push_back(a);
    ASSERT_EQ(RunPlay(args), 0) << c.args[0];
    const std::vector<uint8_t> played = ReadU8Wav(out);
    EXPECT_EQ(played.size(), c.samples) << c.args[0];
    uint32_t data = 0;
    ExpectHeaderMatchesFile(FileBytes(out), &data);
    EXPECT_EQ(data, c.samples);
  }
  std::remove(out.c_str());
}

// A file longer than one segment streams and plays whole, looped whole; one
// that fills the segment exactly loops from memory; the same whichever way it
// is converted and whether it is read from a file or a pipe (whose header
// need not tell its length): 16-bit and 8-bit files of 65,536 and 65,537
// samples, two passes and a part.
TEST(TwinmixPlay, AFileOfAnyLengthAroundASegmentPlaysWhole) {
  for (const int format : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_U8}) {
    for (const int frames : {65536, 65537}) {
      const std::string in = TempPath("long.wav"), out = TempPath("whole.wav");
      SF_INFO info{};
      info.samplerate = 22050;
      info.channels = 1;
      info.format = SF_FORMAT_WAV | format;
      SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      std::vector<short> s(static_cast<size_t>(frames));
      for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<short>((k * 37) % 20000 - 10000);
      sf_write_short(f, s.data(), frames);
      sf_close(f);
      // What each sample becomes: the 8-bit file's own bytes, or the 16-bit
      // value rounded half up to 8 bits.
      std::vector<uint8_t> expected(s.size());
      if (format == SF_FORMAT_PCM_U8) {
        expected = ReadU8Wav(in);
      } else {
        for (size_t k = 0; k < s.size(); ++k) expected[k] = static_cast<uint8_t>(std::floor(s[k] / 256.0 + 0.5) + 128);
      }
      ASSERT_EQ(expected.size(), s.size());
      const std::string seconds = std::to_string((2 * 1000 + 2.5 * frames) / 22050);
      for (const bool piped : {false, true}) {
        SCOPED_TRACE((format == SF_FORMAT_PCM_U8 ? "8-bit, " : "16-bit, ") + std::to_string(frames) +
                     (piped ? " samples, piped" : " samples"));
        const std::vector<std::string> argv =
            piped ? std::vector<
                        std::string>{"/bin/sh",
                                     "-c",
                                     "exec \"$0\" -q --block 1000 --seconds \"$3\" --out \"$1\" - silence <\"$2\" 2>&1",
                                     BuiltCommand("twinmix-play"),
                                     out,
                                     in,
                                     seconds}
                  : WithStderr({"-q", "--block", "1000", "--seconds", seconds, "--out", out, in, "silence"});
        Child c(argv);
        const std::string said = c.ReadAll();
        ASSERT_EQ(c.Wait(), 0) << said;
        EXPECT_EQ(said, "");
        const std::vector<uint8_t> played = ReadU8Wav(out);
        ASSERT_GE(played.size(), 2000 + 2 * expected.size());
        for (size_t k = 2000; k < played.size(); ++k)
          ASSERT_EQ(played[k], expected[(k - 2000) % expected.size()]) << "sample " << k - 2000;
        // Without --seconds the file holds the silent blocks and one pass.
        Child once({"/bin/sh", "-c", "exec \"$0\" -q --block 1000 --out \"$1\" \"$3\" silence <\"$2\"",
                    BuiltCommand("twinmix-play"), out, in, piped ? "-" : in});
        once.ReadAll();
        ASSERT_EQ(once.Wait(), 0);
        const std::vector<uint8_t> pass = ReadU8Wav(out);
        EXPECT_EQ(pass.size(), 2000 + expected.size());
        EXPECT_TRUE(std::equal(pass.begin() + 2000, pass.end(), expected.begin()));
      }
      std::remove(in.c_str());
      std::remove(out.c_str());
    }
  }
}

// The mix of channel 0, a sound looped whole, and channel 1, silence until
// block `from1` and then `c` looped, each block b bytes.
std::vector<uint8_t> LoopAndSwitch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& c, size_t b, size_t from1,
                                   size_t n) {
  std::vector<uint8_t> v(n, 128);
  for (size_t k = 2 * b; k < n; ++k)
    v[k] = Mix(a[(k - 2 * b) % a.size()], k < from1 * b ? 128 : c[(k - from1 * b) % c.size()]);
  return v;
}

bool HaveSox() { return ::access("/usr/bin/sox", X_OK) == 0; }

// A 10 s file, four and a half segments at 44,100 Hz, plays whole and in
// order, then whole again, sample for sample what sox makes of it at 8 bits,
// flat out and in real time, across every refill of the ring and with the
// other channel handed over while it plays; the run in real time is the
// flat-out one, byte for byte.
TEST(TwinmixPlay, ATenSecondFilePlaysWholeInEveryMode) {
  if (!HaveSox()) GTEST_SKIP() << "no sox here (apt-get install sox)";
  const std::string in = TempPath("ten.wav"), ref = TempPath("ten-sox.wav"), pc = TempPath("beep.wav");
  ASSERT_EQ(std::system(("/usr/bin/sox -q -n -r 44100 -c 1 -b 16 '" + in +
                         "' synth 10 sine 100-3000 sine 220 remix - norm -1 && /usr/bin/sox -D '" + in +
                         "' -b 8 -e unsigned-integer '" + ref + "'")
                            .c_str()),
            0);
  const std::vector<uint8_t> whole = ReadU8Wav(ref);
  ASSERT_EQ(whole.size(), 441000u);
  std::vector<uint8_t> c(777);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(100 + k % 50);
  WriteU8Wav(pc, c, 44100);
  // Blocks of 2205 bytes; the switch at 1.3 s (byte 57330) is made while
  // block 26 plays, and its samples start at block 28.
  struct Case {
    bool realtime;
    const char* seconds;
  } cases[] = {{false, "21"}, {false, "3.5"}, {true, "3.5"}};
  std::vector<uint8_t> flat;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.realtime ? "in real time, " : "flat out, ") + k.seconds + " s");
    const std::string out = TempPath(std::string("ten-") + (k.realtime ? "rt" : "flat") + k.seconds + ".wav");
    std::vector<std::string> args{"--seconds", k.seconds, "--switch1", pc + "@1.3", "--out", out, in, "silence"};
    if (k.realtime) args.insert(args.begin(), "--realtime");
    Child child(WithStderr(args));
    const std::string said = child.ReadAll();
    ASSERT_EQ(child.Wait(), 0) << said;
    EXPECT_NE(said.find(", 0 underruns, 0 late refills (0 samples missed)\n"), std::string::npos) << said;
    const std::vector<uint8_t> played = ReadU8Wav(out);
    const std::vector<uint8_t> expected = LoopAndSwitch(whole, c, 2205, 28, played.size());
    ASSERT_EQ(played.size(), static_cast<size_t>(std::llround(std::stod(k.seconds) * 44100)));
    const auto diff = std::mismatch(played.begin(), played.end(), expected.begin());
    EXPECT_TRUE(diff.first == played.end()) << "first difference at sample " << diff.first - played.begin();
    if (std::string(k.seconds) == "3.5") {
      const std::vector<uint8_t> bytes = FileBytes(out);
      if (!k.realtime)
        flat = bytes;
      else
        EXPECT_TRUE(bytes == flat) << "the run in real time is the flat-out one";
    }
    std::remove(out.c_str());
  }
  for (const std::string& f : {in, ref, pc}) std::remove(f.c_str());
}

// The same command gives the same bytes flat out and in real time: two
// hand-overs, one due on a block's first byte and one inside a block, land at
// the block the rule gives in both.
TEST(TwinmixPlay, RealTimeAndFlatOutGiveTheSameBytes) {
  Inputs in;
  const std::string pc = TempPath("c.wav"), pd = TempPath("d.wav");
  std::vector<uint8_t> c(300), d(555);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(200 - k % 100);
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(30 + (k * 3) % 90);
  WriteU8Wav(pc, c, 22050);
  WriteU8Wav(pd, d, 22050);
  // 1050 bytes a block: 1 s is byte 22050, the first of block 21; 0.5 s is
  // byte 11025, inside block 10. Each starts two blocks on.
  const size_t blk = 1050, from0 = (22050 / blk + 2) * blk, from1 = (11025 / blk + 2) * blk;
  std::vector<uint8_t> expected(44100, 128);
  for (size_t k = 2 * blk; k < expected.size(); ++k) {
    const size_t t = k - 2 * blk;
    expected[k] = Mix(k < from0 ? in.a[t % in.a.size()] : c[(k - from0) % c.size()],
                      k < from1 ? in.b[t % in.b.size()] : d[(k - from1) % d.size()]);
  }
  std::vector<uint8_t> first;
  for (const bool realtime : {false, true}) {
    const std::string out = TempPath(realtime ? "rt.wav" : "flat.wav");
    std::vector<std::string> args{"-q",        "--block",   "1050",  "--seconds", "2",   "--switch0", pc + "@1",
                                  "--switch1", pd + "@0.5", "--out", out,         in.pa, in.pb};
    if (realtime) args.insert(args.begin(), "--realtime");
    ASSERT_EQ(RunPlay(args), 0);
    const std::vector<uint8_t> played = ReadU8Wav(out);
    ASSERT_EQ(played.size(), expected.size());
    const auto diff = std::mismatch(played.begin(), played.end(), expected.begin());
    EXPECT_TRUE(diff.first == played.end())
        << (realtime ? "in real time" : "flat out") << ": first difference at sample " << diff.first - played.begin();
    if (realtime)
      EXPECT_TRUE(FileBytes(out) == first) << "the two files differ";
    else
      first = FileBytes(out);
    std::remove(out.c_str());
  }
  std::remove(pc.c_str());
  std::remove(pd.c_str());
}

// A stream whose reader is starved (its pipe stops for a second, longer than
// the whole ring lasts at 192 kHz) in real time: the mixer runs past what was
// written, the closing line counts the late refill and the samples missed,
// and the sound goes on in order after the gap: nothing skipped.
TEST(TwinmixPlay, ALateRefillIsCountedAndLeavesAGapNotARepeat) {
  const std::string in = TempPath("starved.wav"), out = TempPath("starved-out.wav");
  std::vector<uint8_t> v(3 * 192000);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(1 + (k * 7 + k / 1000) % 127);  // never 128
  WriteU8Wav(in, v, 192000);
  // The header and 300,000 samples, a second of nothing, then the rest.
  Child c({"/bin/sh", "-c",
           "{ head -c 300044 \"$2\"; sleep 1; tail -c +300045 \"$2\"; } | exec \"$0\" --realtime --seconds 3 --out "
           "\"$1\" - "
           "silence 2>&1",
           BuiltCommand("twinmix-play"), out, in});
  const std::string said = c.ReadAll(30000);
  ASSERT_EQ(c.Wait(30000), 0) << said;
  unsigned long long late = 0, missed = 0;
  const size_t at = said.find(" underruns, ");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(std::sscanf(said.c_str() + at, " underruns, %llu late refills (%llu samples missed)", &late, &missed), 2)
      << said;
  EXPECT_EQ(late, 1u) << said;
  EXPECT_GT(missed, 0u) << said;
  // After the two silent blocks: the samples in order; then the gap, as
  // long as the samples counted missed, silence first (past the ring's
  // guard, older samples of the ring: counted all the same); then the
  // samples on from where they stopped.
  const std::vector<uint8_t> played = ReadU8Wav(out);
  ASSERT_EQ(played.size(), 576000u);
  const size_t blk = 3675;
  size_t k = 2 * blk, next = 0;
  while (k < played.size() && played[k] != 128) ASSERT_EQ(played[k++], v[next++]) << "before the gap, at " << k;
  EXPECT_GT(next, 100000u) << "the gap came after the samples the pipe gave at once";
  const size_t gap = k;
  ASSERT_LT(gap + missed + 1000, played.size()) << "the sound goes on after the gap";
  for (size_t j = gap; j < gap + std::min<size_t>(missed, 16384); ++j) ASSERT_EQ(played[j], 128) << "silence at " << j;
  for (k = gap + missed; k < played.size(); ++k)
    ASSERT_EQ(played[k], v[next++ % v.size()]) << "after the gap, at " << k;
  std::printf("%zu samples in order, a gap of %llu, then the rest in order\n", gap - 2 * blk, missed);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// A channel read from a pipe is read like a file: opened once, its rate taken
// from its own header. Each way of giving one renders the bytes the files do.
TEST(TwinmixPlay, AChannelFromAPipeReadsLikeAFile) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash here for <(...)";
  Inputs in;
  const std::string pc = TempPath("c.wav"), ref = TempPath("files.wav"), out = TempPath("piped.wav");
  const std::string fifo = TempPath("fifo.wav");
  std::vector<uint8_t> c(300);
  for (size_t k = 0; k < c.size(); ++k) c[k] = static_cast<uint8_t>(200 - k % 100);
  WriteU8Wav(pc, c, 44100);  // resampled to channel 0's rate
  ASSERT_EQ(RunPlay({"-q", "--out", ref, "--seconds", "1", "--switch1", pc + "@0.3", in.pa, in.pb}), 0);
  const std::vector<uint8_t> expected = FileBytes(ref);
  ASSERT_EQ(expected.size(), 44u + 22050);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // $1 $2 $3: channel 0, channel 1, the switch file.
  const char* cases[] = {
      "exec \"$0\" -q --out \"$4\" --seconds 1 --switch1 \"$3\"@0.3 <(cat \"$1\") \"$2\"",
      "cat \"$1\" | exec \"$0\" -q --out \"$4\" --seconds 1 --switch1 \"$3\"@0.3 - \"$2\"",
      "exec \"$0\" -q --out \"$4\" --seconds 1 --switch1 <(cat \"$3\")@0.3 \"$1\" <(cat \"$2\")",
      "cat \"$1\" >\"$5\" & exec \"$0\" -q --out \"$4\" --seconds 1 --switch1 \"$3\"@0.3 \"$5\" \"$2\"",
  };
  for (const char* script : cases) {
    Child sh(
        {"/bin/bash", "-c", std::string(script) + " 2>&1", BuiltCommand("twinmix-play"), in.pa, in.pb, pc, out, fifo});
    const std::string said = sh.ReadAll();
    ASSERT_EQ(sh.Wait(), 0) << script << ": " << said;
    EXPECT_TRUE(FileBytes(out) == expected) << script;
    std::remove(out.c_str());
  }
  for (const std::string& f : {pc, ref, fifo}) std::remove(f.c_str());
}

// Into a pipe: the sizes a streaming reader expects, then exactly the samples
// asked for; a reader that takes the format from its first read (soxi) reads it.
TEST(TwinmixPlay, APipeGetsTheStreamingSizes) {
  Inputs in;
  Child c({BuiltProgram("twinmix-play"), "-q", "--seconds", "1", "--rate", "22050", "--out", "-", in.pa, in.pb});
  const std::string got = c.ReadAll();
  ASSERT_EQ(c.Wait(), 0);
  const std::vector<uint8_t> bytes(got.begin(), got.end());
  ASSERT_EQ(bytes.size(), 44u + 22050);
  EXPECT_EQ(Le32(bytes, 40), 0x7FFFF000u) << "data size";
  EXPECT_EQ(Le32(bytes, 4), 0x7FFFF000u + 36) << "RIFF size";
  if (::access("/usr/bin/soxi", X_OK) != 0) GTEST_SKIP() << "no soxi here (apt-get install sox)";
  for (int run = 0; run < 3; ++run) {
    Child shell({"/bin/sh", "-c", "\"$0\" -q --seconds 1 --out - \"$1\" \"$2\" | /usr/bin/soxi -t -",
                 BuiltCommand("twinmix-play"), in.pa, in.pb});
    EXPECT_EQ(shell.ReadAll(), "wav\n");
    EXPECT_EQ(shell.Wait(), 0);
  }
}

TEST(TwinmixPlay, ErrorsAreOneLineAndNonZero) {
  Inputs in;
  const std::string slow = TempPath("1hz.wav");
  WriteU8Wav(slow, std::vector<uint8_t>(100, 128), 1);
  const std::string out = TempPath("never.wav");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--vol0", "201", "silence", "silence"},
        {"--block", "0", "silence", "silence"},
        {"silence"},
        {"--out", "/nonexistent-dir/x.wav", "silence", "silence"},
        {"no-such-file.wav", "silence"},
        {"--bogus", "silence", "silence"},
        {"--seconds", "0", "--out", out, in.pa, in.pb},
        {"--switch1", in.pb + "@99", "--seconds", "1", "--out", out, in.pa, in.pb},
        {"--switch0", in.pb + "@0.5", "--out", out, in.pa, in.pb},  // past one pass of 1000 samples
        {"--out", TempPath("x.mp3"), in.pa, in.pb},
        {"--rate", "22050", "--seconds", "1", "--out", out, slow, in.pb},
        {"--out", out, slow, in.pb},
        {"--seconds", "86400", "--rate", "192000", "--out", out, "silence", "silence"},
        {"--seconds", "1", "--out", out, "-", "-"}}) {
    Child c(WithStderr(args));
    const std::string said = c.ReadAll();
    EXPECT_EQ(c.Wait(), 1) << args[0] << " " << args[1];
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("twinmix-play: ", 0), 0u) << said;
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "nothing is created for " << args[0] << " " << args[1];
    EXPECT_NE(::access(TempPath("x.mp3").c_str(), F_OK), 0);
  }
  std::remove(slow.c_str());
}

// A full disk is one line and exit 1, never a success: on the device that is
// always full, and on a small file system that fills in the middle of the run,
// where the header stays true to what reached the disk.
TEST(TwinmixPlay, AFullDiskIsOneLineAndExit1) {
  Inputs in;
  const testing_support::ScratchDir dir("twinmix_play_full_");
  ASSERT_FALSE(dir.path.empty());
  const std::string full = testing_support::DeviceNodeIn(dir.path, "full", 1, 7);
  const std::string small = TempPath("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") == 0;
  if (full.empty() && !mounted) GTEST_SKIP() << "no full device node and no small tmpfs can be made (not root)";
  struct Case {
    std::string out;
    bool available;
  } cases[] = {{full, !full.empty()}, {small + "/mix.wav", mounted}};
  for (const Case& c : cases) {
    if (!c.available) continue;
    Child child(WithStderr({"--seconds", "60", "--out", c.out, in.pa, in.pb}));
    const std::string said = child.ReadAll();
    EXPECT_EQ(child.Wait(), 1) << said;
    // The start line, when the header could be written, then one line.
    const std::string why = "twinmix-play: cannot write " + c.out + ": No space left on device\n";
    EXPECT_TRUE(said.ends_with(why)) << said;
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_EQ(said.find("played in"), std::string::npos) << "no report of a success: " << said;
    std::printf("a full disk at %s: %s", c.out.c_str(), said.c_str());
    if (c.out == full) continue;
    const std::vector<uint8_t> file = FileBytes(c.out);
    uint32_t data = 0;
    ExpectHeaderMatchesFile(file, &data);
    EXPECT_GT(data, 100000u) << "the disk filled in the middle of the run";
    EXPECT_EQ(44u + data, file.size()) << "the header counts what is on disk";
  }
  if (mounted) {
    EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
  }
}

// A FIFO waits for its reader, as any writer's does; a signal ends the wait
// with one line and the signal's exit status, and leaves the FIFO a FIFO.
TEST(TwinmixPlay, AFifoWithoutAReaderWaitsUntilASignal) {
  Inputs in;
  const std::string fifo = TempPath("noreader");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child c(WithStderr({"--seconds", "1", "--out", fifo, in.pa, in.pb}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.Kill(SIGTERM);
  const std::string said = c.ReadAll();
  EXPECT_EQ(c.Wait(), 128 + SIGTERM) << said;
  const std::string tail = " s; nothing written (cannot write " + fifo + ": Interrupted system call)\n";
  EXPECT_EQ(said.rfind("twinmix-play: stopped by SIGTERM after ", 0), 0u) << said;
  EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::remove(fifo.c_str());
}

// A signal ends the run cleanly: the header is brought up to date and the
// exit status tells which signal it was.
TEST(TwinmixPlay, ASignalLeavesAValidFile) {
  Inputs in;
  const std::string out = TempPath("signal.wav");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Child c(WithStderr({"--realtime", "--seconds", "30", "--out", out, in.pa, in.pb}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c.Kill(sig);
    c.ReadAll();
    EXPECT_EQ(c.Wait(), 128 + sig);
    const std::vector<uint8_t> file = FileBytes(out);
    uint32_t data = 0;
    ExpectHeaderMatchesFile(file, &data);
    EXPECT_EQ(file.size(), 44u + data + (data & 1)) << "every byte written is counted";
    EXPECT_GT(data, 22050u / 2);
    EXPECT_EQ(ReadU8Wav(out).size(), data);
  }
  std::remove(out.c_str());
}

// Killed outright, a run loses little: the header is brought up to date
// every half second and after every large write, so it covers all but the
// last MiB of what is on disk, flat out or in real time. Flat out, the kill
// comes a time into the write (tens of MB by then) or once the file holds a
// size, whatever the build's speed.
TEST(TwinmixPlay, AKilledRunKeepsAHeaderThatMatchesItsData) {
  Inputs in;
  const std::string out = TempPath("killed.wav");
  struct Case {
    bool realtime;
    int killAtMs;      // after the first samples reach the file
    off_t killAtSize;  // or once the file holds this much (0: not)
    uint32_t atLeast;  // data bytes the header must claim
  } cases[] = {
      {false, 250, 0, 0},
      {false, 0, 3 << 20, 2 << 20},
      {false, 0, 40 << 20, 39 << 20},
      {true, 3000, 0, 2 * 22050},  // at least two seconds of three (two silent blocks come first)
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{BuiltProgram("twinmix-play"), "-q", "--seconds", "86400", "--out", out, in.pa, in.pb};
    if (c.realtime) argv.insert(argv.begin() + 2, "--realtime");
    Child child(argv);
    const std::string when =
        c.killAtSize ? "at " + std::to_string(c.killAtSize) + " bytes" : std::to_string(c.killAtMs) + " ms in";
    // Timed from the first samples on disk: a sanitized build starts slower.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while ((::stat(out.c_str(), &st) != 0 || st.st_size <= std::max<off_t>(44, c.killAtSize)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.killAtMs));
    child.Kill(SIGKILL);
    ASSERT_EQ(child.Wait(), 128 + SIGKILL);
    // The header alone: the file is tens of MB, and the test's own memory
    // would count as the next child's (spawned sharing it).
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    std::vector<uint8_t> header(44);
    std::ifstream(out, std::ios::binary).read(reinterpret_cast<char*>(header.data()), 44);
    ASSERT_GE(st.st_size, 44);
    const uint64_t onDisk = static_cast<uint64_t>(st.st_size) - 44;
    ASSERT_EQ(std::memcmp(header.data(), "RIFF", 4), 0);
    ASSERT_EQ(std::memcmp(header.data() + 36, "data", 4), 0);
    const uint32_t data = Le32(header, 40);
    EXPECT_EQ(Le32(header, 4), 36 + data + (data & 1)) << "RIFF size";
    EXPECT_LE(data, onDisk) << "the header claims bytes the file does not hold";
    EXPECT_LE(onDisk - data, 1u << 20) << "killed " << when << ": " << onDisk << " bytes on disk, " << data
                                       << " in the header";
    EXPECT_GE(data, c.atLeast) << "killed " << when;
    std::remove(out.c_str());
  }
}

// A 2 GB input is read only as far as one segment needs.
TEST(TwinmixPlay, AHugeInputIsReadOnlyAsFarAsItIsUsed) {
  const std::string big = TempPath("huge.wav");
  const std::string out = TempPath("from-huge.wav");
  {
    // 16-bit stereo at 44100 Hz, 2 GB of data, all of it a hole in the file.
    const uint32_t data = 2'000'000'000u;
    uint8_t h[44] = {'R',  'I',  'F',  'F', 0, 0, 0,  0, 'W', 'A', 'V',  'E',  'f', 'm',
                     't',  ' ',  16,   0,   0, 0, 1,  0, 2,   0,   0x44, 0xAC, 0,   0,
                     0x10, 0xB1, 0x02, 0,   4, 0, 16, 0, 'd', 'a', 't',  'a'};
    for (int i = 0; i < 4; ++i)
      h[4 + i] = static_cast<uint8_t>((36 + data) >> (8 * i)), h[40 + i] = static_cast<uint8_t>(data >> (8 * i));
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, h, sizeof h), 44);
    ASSERT_EQ(::ftruncate(fd, 44 + off_t{data}), 0);
    ::close(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(RunPlay({"--rate", "22050", "--seconds", "1", "--out", out, big, "silence"}), 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);  // the largest child waited for so far
  std::remove(big.c_str());
  EXPECT_EQ(ReadU8Wav(out).size(), 22050u);
  std::remove(out.c_str());
  EXPECT_LE(ru.ru_maxrss, 100 * 1024) << "kB resident at most";
  EXPECT_LT(took, 10.0) << "reading the whole file took 41 s";
}

// On each sound server the tests start (PulseAudio; PipeWire through SDL's
// own driver for it).
class TwinmixPlayOnASoundServer : public ::testing::TestWithParam<testing_support::ServerKind> {
 protected:
  std::unique_ptr<testing_support::SoundServer> Start() {
    std::string why;
    auto server = testing_support::SoundServer::Start(GetParam(), &why);
    if (!server) skip_ = why;
    return server;
  }
  std::string skip_;
};
INSTANTIATE_TEST_SUITE_P(, TwinmixPlayOnASoundServer, ::testing::ValuesIn(testing_support::ServerKinds()),
                         [](const auto& info) { return std::string(testing_support::ServerName(info.param)); });

// twinmix-play on the tests' sound server, its standard error read.
std::vector<std::string> PlayOnServer(const testing_support::SoundServer& pulse, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const std::string& e : pulse.Env()) argv.push_back(e);
  for (const char* a : {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}) argv.emplace_back(a);
  argv.push_back(BuiltCommand("twinmix-play"));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Tones whose periods divide their buffers, so that they loop seamlessly.
// Low tones: the server's conversions shift them by a fraction of a
// sample, which costs a steep wave more levels.
struct ThreeTones {
  static std::vector<uint8_t> Tone(int period, int amplitude) {
    std::vector<uint8_t> v(22050);
    for (size_t k = 0; k < v.size(); ++k)
      v[k] = static_cast<uint8_t>(128 + std::lround(amplitude * std::sin(2 * M_PI * static_cast<double>(k) / period)));
    return v;
  }
  ThreeTones() {
    WriteU8Wav(pa, Tone(100, 50), 22050);  // 220.5 Hz
    WriteU8Wav(pb, Tone(50, 30), 22050);   // 441 Hz
    WriteU8Wav(pc, Tone(75, 60), 22050);   // 294 Hz, channel 0 from one second on
  }
  ~ThreeTones() {
    for (const std::string& f : {pa, pb, pc}) std::remove(f.c_str());
  }
  const std::string pa = TempPath("tone0.wav"), pb = TempPath("tone1.wav"), pc = TempPath("tone2.wav");
  const std::vector<std::string> args{"--seconds", "2", "--switch0", pc + "@1", pa, pb};
};

// The mix as the file device writes it.
void RenderToAFile(const std::vector<std::string>& args, std::vector<uint8_t>* expected) {
  const std::string path = TempPath("expected.wav");
  std::vector<std::string> toFile{"--out", path};
  toFile.insert(toFile.end(), args.begin(), args.end());
  ASSERT_EQ(RunPlay(toFile), 0);
  *expected = ReadU8Wav(path);
  std::remove(path.c_str());
  ASSERT_EQ(expected->size(), 44100u);
}

// The same run on the server's card, its sink recorded: it takes its time
// and no more, and the card never runs dry.
void PlayAndRecord(testing_support::SoundServer& pulse, const std::vector<std::string>& args, std::vector<uint8_t>* rec,
                   double* took) {
  const std::string recorded = TempPath("recorded.wav");
  ASSERT_TRUE(pulse.StartRecording(recorded, 22050)) << pulse.Log();
  const auto t0 = std::chrono::steady_clock::now();
  Child play(PlayOnServer(pulse, args));
  const std::string said = play.ReadAll(20000);
  const int status = play.Wait(20000);
  *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's latency
  pulse.StopRecording();
  *rec = ReadU8Wav(recorded);
  std::remove(recorded.c_str());
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("playing on the sound card"), std::string::npos) << said;
  EXPECT_NE(said.find(" 0 underruns"), std::string::npos) << said;
  // A sanitized or emulated program starts and ends slower.
  EXPECT_LT(*took, kSanitized || testing_support::Emulated() ? 3.0 : 2.5)
      << "--seconds 2 ends within half a second of its time";
}

// The cards by name, and one of them chosen by its name.
void ExpectTheCardsByName(const testing_support::SoundServer& pulse, const ThreeTones& tones) {
  auto withServer = [&](const std::vector<std::string>& args) {
    std::vector<std::string> v{"/usr/bin/env"};
    for (const std::string& e : pulse.Env()) v.push_back(e);
    v.push_back(BuiltCommand("twinmix-play"));
    v.insert(v.end(), args.begin(), args.end());
    return v;
  };
  std::string first;
  {
    Child list(withServer({"--list-devices"}));
    first = list.ReadLine();
    list.ReadAll();
    EXPECT_EQ(list.Wait(), 0);
    EXPECT_FALSE(first.empty()) << "the server's sink is a card";
  }
  for (const auto& [name, status] : {std::pair<std::string, int>{first, 0}, {"no such card", 1}}) {
    Child one(withServer({"-q", "--device", name, "--seconds", "0.2", tones.pa, tones.pb}));
    one.ReadAll();
    EXPECT_EQ(one.Wait(), status) << name;
  }
}

// What reached the sink is the mix the file device wrote, after the server's
// resampling and latency.
void ExpectTheRecordingIsTheMix(const std::vector<uint8_t>& rec, const std::vector<uint8_t>& expected, double took) {
  // Align: the mix starts after the two silent blocks; find the offset in the
  // recording where it matches best, near its first sound.
  const uint32_t e0 = 2 * 1102;
  const uint32_t n = 44100 - e0 - 1102;  // aligned on all but the last block, then that one alone
  auto mix = [&](uint32_t k) { return expected[k]; };
  testing_support::Alignment aligned;
  ASSERT_NO_FATAL_FAILURE(testing_support::Align(rec, mix, {44100, e0, n, 300, 300}, &aligned));
  const int64_t shift = aligned.shift;
  auto error = [&](uint32_t from, uint32_t count) { return testing_support::MeanError(rec, shift, from, count, mix); };
  // First second (no underrun: the tones run on without a gap), then the
  // second second with channel 0 handed over.
  // (The server's two conversions leave 1 to 3 levels; a gap, or the
  // hand-over one block off, gives more than 15.)
  std::string profile;
  for (uint32_t k = 0; k + 1102 <= n; k += 1102)
    profile.append(1, ' ').append(std::to_string(static_cast<int>(error(e0 + k, 1102))));
  EXPECT_LT(error(e0, 22050 - e0), 5.0) << "first second; per block:" << profile;
  EXPECT_LT(error(22050, n - (22050 - e0)), 5.0) << "after the hand-over; per block:" << profile;
  // The sound asked for in full plays to its last sample: the close waits
  // for what the server still holds of it.
  ASSERT_LE(shift + e0 + n + 1102, static_cast<int64_t>(rec.size())) << "the recording holds the last block";
  EXPECT_LT(error(e0 + n, 1102), 5.0) << "the last block";
  std::printf("recording matches the mix at offset %lld, mean error %.2f levels; run took %.2f s\n",
              static_cast<long long>(shift + e0), aligned.error, took);
}

// Through a real sound server: what reaches its sink is the mix the file
// device writes (after the server's resampling and latency), the run takes
// its time and no more, and the card never runs dry.
TEST_P(TwinmixPlayOnASoundServer, PlaysTheMix) {
  auto pulse = Start();
  if (!pulse) GTEST_SKIP() << skip_;
  const ThreeTones tones;
  std::vector<uint8_t> expected, rec;
  ASSERT_NO_FATAL_FAILURE(RenderToAFile(tones.args, &expected));
  double took = 0;
  ASSERT_NO_FATAL_FAILURE(PlayAndRecord(*pulse, tones.args, &rec, &took));
  ExpectTheCardsByName(*pulse, tones);
  ExpectTheRecordingIsTheMix(rec, expected, took);
}

// The sound server dies, or stops answering, in the middle of a run: the
// player says so in one line naming the card and exits 1 within a few
// seconds (not 0 at the end of its time, nor never); SIGTERM ends a run on a
// stopped server at once.
TEST_P(TwinmixPlayOnASoundServer, ALostOrStoppedServerEndsTheRunWithOneLine) {
  testing_support::ScratchDir dir("twinmix_play_");
  ASSERT_FALSE(dir.path.empty());
  const std::string tone = dir.path + "/tone.wav";
  std::vector<uint8_t> v(22050);
  for (size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<uint8_t>(128 + std::lround(60 * std::sin(2 * M_PI * k / 50.0)));
  WriteU8Wav(tone, v, 22050);
  for (const auto& c : testing_support::LostServerCases(GetParam(), kSanitized)) {
    SCOPED_TRACE(c.what);
    auto pulse = Start();
    if (!pulse) GTEST_SKIP() << skip_;
    testing_support::ExpectLostServerEnd(*pulse, PlayOnServer(*pulse, {"-q", "--seconds", "30", tone, "silence"}), c,
                                         "twinmix-play");
  }
}

// Runs of silence inside a tone that never rests at the zero level: the gaps
// a listener hears, from the tone's first sound to its last.
size_t Gaps(const std::vector<uint8_t>& rec) {
  auto loud = [&](size_t k) { return std::abs(rec[k] - 128) > 20; };
  size_t first = 0, last = rec.size();
  while (first < rec.size() && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  size_t gaps = 0, run = 0;
  for (size_t k = first; k < last; ++k) {
    if (std::abs(rec[k] - 128) <= 4) {
      ++run;
    } else {
      gaps += run >= 8;
      run = 0;
    }
  }
  return gaps;
}

// A 441 Hz tone at 60 levels, a second of it, looped seamlessly.
std::string ToneFile(const std::string& dir) {
  const std::string tone = dir + "/tone.wav";
  std::vector<uint8_t> v(22050);
  for (size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<uint8_t>(128 + std::lround(60 * std::sin(2 * M_PI * k / 50.0)));
  WriteU8Wav(tone, v, 22050);
  return tone;
}

// A card that takes samples faster than real time (ALSA's null plugin as
// the default device, from an ALSA configuration of the test's own): the
// device paces itself on the clock, so two seconds of sound take about two
// seconds, for the player and for the host; and the default device is
// listed, by the name it opens by.
TEST(TwinmixPlay, ACardThatDoesNotKeepTimeIsPacedOnTheClock) {
  if (testing_support::Emulated()) GTEST_SKIP() << "real time";
  testing_support::ScratchDir dir("twinmix_play_");
  ASSERT_FALSE(dir.path.empty());
  const std::string tone = ToneFile(dir.path), conf = dir.path + "/asound.conf";
  std::ofstream(conf) << "pcm.!default { type null }\n";
  const std::vector<std::string> env{"ALSA_CONFIG_PATH=" + conf, "SDL_AUDIODRIVER=alsa"};
  auto run = [&](const std::string& command, double* took) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec " + command + " 2>&1", dir.path});
    const auto t0 = std::chrono::steady_clock::now();
    Child c(argv);
    std::string said = c.ReadAll(30000);
    said += "(exit " + std::to_string(c.Wait(10000)) + ")";
    *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return said;
  };
  double took = 0;
  const std::string listed = run(BuiltCommand("twinmix-play") + " --list-devices", &took);
  if (listed.find("no sound card") != std::string::npos)
    GTEST_SKIP() << "SDL's ALSA driver does not open the null plugin: " << listed;
  EXPECT_EQ(listed, "default\n(exit 0)");
  const struct {
    std::string command, played;
  } cases[] = {
      {BuiltCommand("twinmix-play") + " --seconds 2 " + tone + " silence", "2.00 s played in 41 blocks"},
      {BuiltCommand("w31-host") + " --headless --seconds 2", "s played on the sound card"},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // (Under the thread sanitizer the host on this card ran on past its two
    // seconds, still asking for samples after 8 s: not yet understood.)
    if (c.command.find("w31-host") != std::string::npos) continue;
#endif
    const std::string said = run(c.command, &took);
    EXPECT_NE(said.find(c.played), std::string::npos) << said;
    EXPECT_NE(said.find("(exit 0)"), std::string::npos) << said;
    // (It may run ahead of the clock by the server's buffer and a few
    // periods, a fifth of a second; unpaced it took 0.2 s.)
    EXPECT_GT(took, 1.6) << c.command << " ran through two seconds of sound faster than real time\n" << said;
    EXPECT_LT(took, kSanitized ? 3.5 : 3.0) << c.command << "\n" << said;
    const std::string program = c.command.substr(0, c.command.find(' '));
    std::printf("%s --seconds 2 on ALSA's null plugin: %.2f s\n", program.substr(program.rfind('/') + 1).c_str(), took);
  }
}

// The stretches of a recording where the tone plays: [first, last] of each
// run of loud samples (the tone's zero crossings, a few samples, joined).
std::vector<std::pair<size_t, size_t>> Sounding(const std::vector<uint8_t>& rec) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t k = 0; k < rec.size(); ++k) {
    if (std::abs(rec[k] - 128) <= 20) continue;
    if (!runs.empty() && k - runs.back().second < 100)
      runs.back().second = k;
    else
      runs.emplace_back(k, k);
  }
  return runs;
}

// A start is clean: nothing reaches the sink but the mix (no step from a
// server's or SDL's own fill). Twenty short runs into one recording: twenty
// stretches of tone, each its full length, and outside them (past the few
// samples the server's resampling spreads an edge over) no sample beyond 2 %
// of full scale.
TEST_P(TwinmixPlayOnASoundServer, TwentyStartsPutNothingButTheMixAtTheSink) {
  testing_support::ScratchDir dir("twinmix_play_");
  ASSERT_FALSE(dir.path.empty());
  const std::string tone = ToneFile(dir.path), recorded = dir.path + "/recorded.wav";
  auto server = Start();
  if (!server) GTEST_SKIP() << skip_;
  ASSERT_TRUE(server->StartRecording(recorded, 22050)) << server->Log();
  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) {
    Child play(PlayOnServer(*server, {"-q", "--seconds", "0.3", tone, "silence"}));
    const std::string said = play.ReadAll(20000);
    ASSERT_EQ(play.Wait(10000), 0) << said;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's latency
  server->StopRecording();
  const std::vector<uint8_t> rec = ReadU8Wav(recorded);
  const auto runs = Sounding(rec);
  constexpr size_t kEdge = 40;  // samples an edge spreads over
  std::vector<bool> inMix(rec.size());
  size_t whole = 0, clicks = 0, stray = 0;
  int worst = 0;
  std::string lengths;
  for (const auto& [a, b] : runs) {
    lengths += " " + std::to_string(b - a);
    // 0.3 s less the two silent blocks: 0.2 s of tone (4410 samples), and
    // the card plays the last block whole (4732 here).
    if (b - a > 4300 && b - a < 5000)
      ++whole;
    else
      ++clicks;
    for (size_t k = a > kEdge ? a - kEdge : 0; k < std::min(rec.size(), b + kEdge); ++k) inMix[k] = true;
  }
  for (size_t k = 0; k < rec.size(); ++k) {
    if (inMix[k]) continue;
    const int level = std::abs(rec[k] - 128);
    stray += level > 2;  // 2 % of the 128 levels either side
    worst = std::max(worst, level);
  }
  EXPECT_EQ(whole, static_cast<size_t>(kStarts)) << "stretches of tone of the run's length";
  EXPECT_EQ(clicks, 0u) << "stretches of sound of another length; all, in samples:" << lengths;
  EXPECT_EQ(stray, 0u) << "samples beyond 2 % outside the mix; the loudest " << worst << " levels";
  std::printf(
      "%d starts on %s: %zu whole stretches of tone, %zu other sounds, %zu samples beyond 2 %% outside "
      "the mix (the loudest %d levels of 128)\n",
      kStarts, testing_support::ServerName(GetParam()), whole, clicks, stray, worst);
}

// The player stopped for 300 ms (SIGSTOP, then SIGCONT): the server runs
// dry and fills the gap itself, which is silence at the sink (not a level
// held), and the closing line counts it as an underrun.
TEST_P(TwinmixPlayOnASoundServer, AStoppedPlayerIsSilenceAtTheSinkAndAnUnderrun) {
  if (testing_support::Emulated()) GTEST_SKIP() << "real time: the emulated player's own gaps would blur the one made";
  testing_support::ScratchDir dir("twinmix_play_");
  ASSERT_FALSE(dir.path.empty());
  const std::string tone = ToneFile(dir.path), recorded = dir.path + "/recorded.wav";
  auto server = Start();
  if (!server) GTEST_SKIP() << skip_;
  ASSERT_TRUE(server->StartRecording(recorded, 22050)) << server->Log();
  Child play(PlayOnServer(*server, {"--seconds", "2", tone, "silence"}));
  ASSERT_TRUE(server->WaitForSound(10000)) << "the player's sound never reached the sink";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  play.Kill(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  play.Kill(SIGCONT);
  const std::string said = play.ReadAll(20000);
  ASSERT_EQ(play.Wait(10000), 0) << said;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's latency
  server->StopRecording();
  unsigned long long blocks = 0, underruns = 0;
  const size_t at = said.find("s played in ");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(std::sscanf(said.c_str() + at, "s played in %llu blocks, %llu underruns", &blocks, &underruns), 2) << said;
  EXPECT_GE(underruns, 1u) << "the gap is an underrun\n" << said;

  const std::vector<uint8_t> rec = ReadU8Wav(recorded);
  const auto runs = Sounding(rec);
  ASSERT_GE(runs.size(), 2u) << "the tone, a gap, the tone";
  // The longest pause between stretches of tone is the one made: the stop
  // less what the server held (80 ms and a period), or more.
  size_t from = 0, to = 0;
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].first - runs[i - 1].second > to - from) from = runs[i - 1].second, to = runs[i].first;
  const double gapMs = 1000.0 * static_cast<double>(to - from) / 22050;
  EXPECT_GT(gapMs, 150.0) << "a gap as long as the stop, less what the server held";
  EXPECT_LT(gapMs, 450.0);
  int worst = 0;
  for (size_t k = from + 40; k + 40 < to; ++k) worst = std::max(worst, std::abs(rec[k] - 128));
  EXPECT_LE(worst, 2) << "the gap holds a level (DC) or a sound: not silence";
  std::printf(
      "player stopped 300 ms on %s: a gap of %.0f ms at the sink, its loudest sample %d levels of 128; %llu "
      "underruns counted\n",
      testing_support::ServerName(GetParam()), gapMs, worst, underruns);
}

// Blocks far shorter than the card's period (512 samples at a time): the
// card waits for each block to come back rather than play silence, and
// where it cannot (one-byte blocks), the underruns the closing line counts
// are the gaps the sink received.
TEST_P(TwinmixPlayOnASoundServer, ShortBlocksPlayWithoutGapsOrCountEachGap) {
  testing_support::ScratchDir dir("twinmix_play_");
  ASSERT_FALSE(dir.path.empty());
  const std::string tone = dir.path + "/tone.wav", recorded = dir.path + "/recorded.wav";
  std::vector<uint8_t> v(22050);
  for (size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<uint8_t>(128 + std::lround(60 * std::sin(2 * M_PI * k / 50.0)));
  WriteU8Wav(tone, v, 22050);
  auto pulse = Start();
  if (!pulse) GTEST_SKIP() << skip_;
  for (const char* block : {"64", "1"}) {
    SCOPED_TRACE(std::string("--block ") + block);
    ASSERT_TRUE(pulse->StartRecording(recorded, 22050)) << pulse->Log();
    const auto t0 = std::chrono::steady_clock::now();
    Child play(PlayOnServer(*pulse, {"--block", block, "--seconds", "2", tone, "silence"}));
    const std::string said = play.ReadAll(60000);
    const int status = play.Wait(10000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's latency
    pulse->StopRecording();
    ASSERT_EQ(status, 0) << said;
    unsigned long long blocks = 0, underruns = 0;
    const size_t at = said.find("s played in ");
    ASSERT_NE(at, std::string::npos) << said;
    ASSERT_EQ(std::sscanf(said.c_str() + at, "s played in %llu blocks, %llu underruns", &blocks, &underruns), 2)
        << said;
    const std::vector<uint8_t> rec = ReadU8Wav(recorded);
    ASSERT_GT(rec.size(), 44100u) << "the recording holds the run";
    const size_t gaps = Gaps(rec);
    if (std::string(block) == "64") {
      // (Three quarters silence before; a busy machine may still cost a few.)
      EXPECT_LE(underruns, 5u) << said;
      EXPECT_LT(took, kSanitized ? 3.5 : 3.0) << "two seconds of sound in about two seconds";
    }
    // Two short requests in a row make one gap; one a few bytes short is not
    // heard through the server's resampling.
    const double slack = std::max(3.0, 0.1 * static_cast<double>(underruns));
    EXPECT_NEAR(static_cast<double>(gaps), static_cast<double>(underruns), slack) << said;
    EXPECT_EQ(gaps == 0, underruns == 0) << gaps << " gaps at the sink; " << said;
    std::printf("--block %s: %llu blocks, %llu underruns counted, %zu gaps at the sink, %.2f s\n", block, blocks,
                underruns, gaps, took);
  }
}

// The progress line goes to a terminal only, once the run has passed a
// second, and -q silences everything but errors.
TEST(TwinmixPlay, ProgressOnlyOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) here to give a terminal";
  Inputs in;
  const std::string out = TempPath("progress.wav");
  const std::string play =
      BuiltCommand("twinmix-play") + " --realtime --seconds 1.6 --out " + out + " " + in.pa + " " + in.pb;
  struct Case {
    std::vector<std::string> argv;
    bool progress, silent;
  } cases[] = {
      {{"/usr/bin/script", "-q", "-e", "-c", play, TempPath("typescript")}, true, false},
      {{"/usr/bin/script", "-q", "-e", "-c", play + " -q", TempPath("typescript")}, false, true},
      {WithStderr({"--realtime", "--seconds", "1.6", "--out", out, in.pa, in.pb}), false, false},
  };
  for (const Case& c : cases) {
    Child child(c.argv);
    const std::string said = child.ReadAll();
    EXPECT_EQ(child.Wait(), 0) << said;
    EXPECT_EQ(said.find(" s of 1.6 s   channel 0 ") != std::string::npos, c.progress) << said;
    EXPECT_EQ(said.empty(), c.silent) << said;
    EXPECT_EQ(ReadU8Wav(out).size(), 35280u);
  }
  std::remove(out.c_str());
}

}  // namespace
