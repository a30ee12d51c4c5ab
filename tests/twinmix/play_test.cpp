// The mixer on the real interrupt path: twinmix-play as a real process into
// the file device and through SDL's disk audio driver, and the hand-over race
// in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "mixhost.h"
#include "support/process.h"
#include "support/wav.h"
#include "support/pulse.h"

#include <algorithm>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // a sanitized program starts and ends slower
#else
constexpr bool kSanitized = false;
#endif

using testing_support::BuiltCommand;
using testing_support::BuiltProgram;
using testing_support::Child;
using testing_support::ReadU8Wav;
using testing_support::WriteU8Wav;

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/twinmix_" + std::to_string(::getpid()) + "_" + name;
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

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The sizes in a 44-byte header of ours match the file: the data chunk holds
// what its size says, and the RIFF size covers it.
void ExpectHeaderMatchesFile(const std::vector<uint8_t>& file, uint32_t* data) {
  ASSERT_GE(file.size(), 44u);
  ASSERT_EQ(std::memcmp(file.data(), "RIFF", 4), 0);
  ASSERT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
  *data = Le32(file, 40);
  EXPECT_LE(44u + *data, file.size()) << "the header claims bytes the file does not hold";
  EXPECT_EQ(Le32(file, 4), 36 + *data + (*data & 1)) << "RIFF size";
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
  ASSERT_EQ(RunPlay({"--out", out, "--block", "441", "--vol1", "50", "--seconds", "2", "--switch0", pc + "@0.5", in.pa, in.pb}), 0);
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

TEST(TwinmixPlay, TheSoundCardPathPlaysWhatTheFileDeviceWrites) {
  Inputs in;
  const std::string out = TempPath("file.wav");
  const std::string raw = TempPath("disk.raw");
  // Long blocks: a third of a second queued, so a busy machine does not make
  // the card run dry in the middle.
  ASSERT_EQ(RunPlay({"--out", out, "--block", "3675", "--seconds", "1", in.pa, in.pb}), 0);
  // SDL's disk audio driver stands in for a sound card: it takes bytes from
  // the device at the card's pace and writes them out.
  ASSERT_EQ(RunPlay({"--block", "3675", "--seconds", "1", in.pa, in.pb}, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw}),
            0);
  const std::vector<uint8_t> file = ReadU8Wav(out);
  std::ifstream rf(raw, std::ios::binary);
  const std::vector<uint8_t> card((std::istreambuf_iterator<char>(rf)), std::istreambuf_iterator<char>());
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
  ASSERT_GE(n, 22050u - 2 * 3675) << "the second played, after its two silent blocks, on both paths";
  EXPECT_TRUE(std::equal(file.begin() + f0, file.begin() + f0 + n, card.begin() + c0));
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
      {{"--block", "500"}, 2 * 500 + 1000},              // one pass of the longer channel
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

// A channel is said to be cut only when its file is longer than one segment,
// whichever way it is converted: 16-bit files of 65,536 and 65,537 samples.
TEST(TwinmixPlay, OnlyAFileLongerThanASegmentIsSaidToBeCut) {
  for (const int frames : {65536, 65537}) {
    const std::string in = TempPath("s16.wav"), out = TempPath("cut.wav");
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> s(static_cast<size_t>(frames));
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<short>((k * 37) % 20000);
    sf_write_short(f, s.data(), frames);
    sf_close(f);
    Child c(WithStderr({"--seconds", "0.1", "--out", out, in, "silence"}));
    const std::string said = c.ReadAll();
    EXPECT_EQ(c.Wait(), 0) << said;
    EXPECT_EQ(said.find("loops the first 65536 samples") != std::string::npos, frames > 65536) << frames << ": " << said;
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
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
       {std::vector<std::string>{"--vol0", "201", "silence", "silence"}, {"--block", "0", "silence", "silence"},
        {"silence"}, {"--out", "/nonexistent-dir/x.wav", "silence", "silence"}, {"no-such-file.wav", "silence"},
        {"--bogus", "silence", "silence"}, {"--seconds", "0", "--out", out, in.pa, in.pb},
        {"--switch1", in.pb + "@99", "--seconds", "1", "--out", out, in.pa, in.pb},
        {"--switch0", in.pb + "@0.5", "--out", out, in.pa, in.pb},  // past one pass of 1000 samples
        {"--out", TempPath("x.mp3"), in.pa, in.pb}, {"--seconds", "1", "--out", "/dev/full", in.pa, in.pb},
        {"--rate", "22050", "--seconds", "1", "--out", out, slow, in.pb}, {"--out", out, slow, in.pb},
        {"--seconds", "100000", "--rate", "192000", "--out", out, "silence", "silence"}}) {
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

// Killed outright, a run loses at most the last second: the header has been
// brought up to date meanwhile.
TEST(TwinmixPlay, AKilledRunKeepsAHeaderThatMatchesItsData) {
  Inputs in;
  const std::string out = TempPath("killed.wav");
  Child c({BuiltProgram("twinmix-play"), "-q", "--realtime", "--seconds", "30", "--out", out, in.pa, in.pb});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  c.Kill(SIGKILL);
  EXPECT_EQ(c.Wait(), 128 + SIGKILL);
  uint32_t data = 0;
  ExpectHeaderMatchesFile(FileBytes(out), &data);
  EXPECT_GE(data, 2u * 22050) << "at least two seconds";
  std::remove(out.c_str());
}

// A 2 GB input is read only as far as one segment needs.
TEST(TwinmixPlay, AHugeInputIsReadOnlyAsFarAsItIsUsed) {
  const std::string big = TempPath("huge.wav");
  const std::string out = TempPath("from-huge.wav");
  {
    // 16-bit stereo at 44100 Hz, 2 GB of data, all of it a hole in the file.
    const uint32_t data = 2'000'000'000u;
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                     0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a'};
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>((36 + data) >> (8 * i)), h[40 + i] = static_cast<uint8_t>(data >> (8 * i));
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

// Through a real sound server: what reaches its sink is the mix the file
// device writes (after the server's resampling and latency), the run takes
// its time and no more, and the card never runs dry.
TEST(TwinmixPlay, PlaysTheMixIntoASoundServer) {
  std::string why;
  auto pulse = testsupport::PulseServer::Start(&why);
  if (!pulse) GTEST_SKIP() << why;
  // Tones whose periods divide their buffers, so that they loop seamlessly.
  auto tone = [](int period, int amplitude) {
    std::vector<uint8_t> v(22050);
    for (size_t k = 0; k < v.size(); ++k)
      v[k] = static_cast<uint8_t>(128 + std::lround(amplitude * std::sin(2 * M_PI * static_cast<double>(k) / period)));
    return v;
  };
  const std::string pa = TempPath("tone0.wav"), pb = TempPath("tone1.wav"), pc = TempPath("tone2.wav");
  // Low tones: the server's conversions shift them by a fraction of a
  // sample, which costs a steep wave more levels.
  WriteU8Wav(pa, tone(100, 50), 22050);  // 220.5 Hz
  WriteU8Wav(pb, tone(50, 30), 22050);   // 441 Hz
  WriteU8Wav(pc, tone(75, 60), 22050);   // 294 Hz, channel 0 from one second on
  const std::vector<std::string> args{"--seconds", "2", "--switch0", pc + "@1", pa, pb};
  const std::string expectedPath = TempPath("expected.wav"), recorded = TempPath("recorded.wav");
  std::vector<std::string> toFile{"--out", expectedPath};
  toFile.insert(toFile.end(), args.begin(), args.end());
  ASSERT_EQ(RunPlay(toFile), 0);
  const std::vector<uint8_t> expected = ReadU8Wav(expectedPath);
  ASSERT_EQ(expected.size(), 44100u);

  ASSERT_TRUE(pulse->StartRecording(recorded, 22050)) << pulse->Log();
  std::vector<std::string> clientEnv = pulse->Env();
#if defined(__SANITIZE_THREAD__)
  // libpulse is not built for the thread sanitizer, which then takes the
  // shared-memory hand-offs between its own threads for races.
  const std::string supp = TempPath("tsan-pulse.supp");
  std::ofstream(supp) << "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\nrace:libpulse\n";
  clientEnv.push_back("TSAN_OPTIONS=halt_on_error=1 suppressions=" + supp);
#endif
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), clientEnv.begin(), clientEnv.end());
  for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), std::string("exec \"$0\" \"$@\" 2>&1"),
                               BuiltCommand("twinmix-play")})
    argv.push_back(a);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = std::chrono::steady_clock::now();
  Child play(argv);
  const std::string said = play.ReadAll(20000);
  const int status = play.Wait(20000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's latency
  pulse->StopRecording();
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("playing on the sound card"), std::string::npos) << said;
  EXPECT_NE(said.find(" 0 underruns"), std::string::npos) << said;
  // A sanitized or emulated program starts and ends slower.
  EXPECT_LT(took, kSanitized || testing_support::Emulated() ? 3.0 : 2.5) << "--seconds 2 ends within half a second of its time";

  // The cards by name, and one of them chosen by its name.
  auto withServer = [&](const std::vector<std::string>& args) {
    std::vector<std::string> v{"/usr/bin/env"};
    v.insert(v.end(), clientEnv.begin(), clientEnv.end());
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
    Child one(withServer({"-q", "--device", name, "--seconds", "0.2", pa, pb}));
    one.ReadAll();
    EXPECT_EQ(one.Wait(), status) << name;
  }

  const std::vector<uint8_t> rec = ReadU8Wav(recorded);
  std::remove(expectedPath.c_str());
  std::remove(recorded.c_str());
  for (const std::string& f : {pa, pb, pc}) std::remove(f.c_str());
  // Align: the mix starts after the two silent blocks; find the offset in the
  // recording where it matches best, near its first sound.
  const size_t e0 = 2 * 1102;
  size_t r0 = 0;
  while (r0 < rec.size() && std::abs(rec[r0] - 128) < 8) ++r0;
  ASSERT_LT(r0 + 44100, rec.size() + e0) << "the recording holds the whole run";
  auto error = [&](size_t at, size_t from, size_t n) {  // mean absolute difference
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += std::abs(int{rec[at + k]} - int{expected[from + k]});
    return sum / static_cast<double>(n);
  };
  size_t best = 0;
  double bestError = 1e9;
  const size_t n = 44100 - e0 - 1102;  // the last block may be cut short by the close
  for (size_t at = r0 > 300 ? r0 - 300 : 0; at < r0 + 300 && at + n <= rec.size(); ++at) {
    if (const double e = error(at, e0, n); e < bestError) bestError = e, best = at;
  }
  // First second (no underrun: the tones run on without a gap), then the
  // second second with channel 0 handed over.
  // (The server's two conversions leave 1 to 3 levels; a gap, or the
  // hand-over one block off, gives more than 15.)
  std::string profile;
  for (size_t k = 0; k + 1102 <= n; k += 1102) profile += " " + std::to_string(static_cast<int>(error(best + k, e0 + k, 1102)));
  EXPECT_LT(error(best, e0, 22050 - e0), 5.0) << "first second; per block:" << profile;
  EXPECT_LT(error(best + 22050 - e0, 22050, n - (22050 - e0)), 5.0) << "after the hand-over; per block:" << profile;
  std::printf("recording matches the mix at offset %zu, mean error %.2f levels; run took %.2f s\n", best, bestError, took);
}

// The progress line goes to a terminal only, and -q silences everything but
// errors.
TEST(TwinmixPlay, ProgressOnlyOnATerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) here to give a terminal";
  Inputs in;
  const std::string out = TempPath("progress.wav");
  const std::string play = BuiltCommand("twinmix-play") + " --realtime --seconds 0.6 --out " + out + " " + in.pa + " " + in.pb;
  struct Case {
    std::vector<std::string> argv;
    bool progress, silent;
  } cases[] = {
      {{"/usr/bin/script", "-q", "-e", "-c", play, "/dev/null"}, true, false},
      {{"/usr/bin/script", "-q", "-e", "-c", play + " -q", "/dev/null"}, false, true},
      {WithStderr({"--realtime", "--seconds", "0.6", "--out", out, in.pa, in.pb}), false, false},
  };
  for (const Case& c : cases) {
    Child child(c.argv);
    const std::string said = child.ReadAll();
    EXPECT_EQ(child.Wait(), 0) << said;
    EXPECT_EQ(said.find(" s of 0.6 s   channel 0 ") != std::string::npos, c.progress) << said;
    EXPECT_EQ(said.empty(), c.silent) << said;
    EXPECT_EQ(ReadU8Wav(out).size(), 13230u);
  }
  std::remove(out.c_str());
}

// A host hands buffers over as fast as the protocol allows while the file
// device runs flat out: each block must come wholly from one buffer.
TEST(HandOverRace, EveryBlockComesWhollyFromOneBuffer) {
  const std::string out = TempPath("race.wav");
  w31::mm::WaveDriverConfig file;
  file.driver = "wavfile";
  file.path = out;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(file));
  std::string error;
  auto host = mixhost::Host::Create(&error);
  ASSERT_TRUE(host) << error;
  constexpr uint32_t kBlock = 97;
  host->SetBlockLength(kBlock);
  // Buffers of one value each, of lengths that never line up with the block.
  std::vector<std::pair<FarPtr<uint8_t>, uint32_t>> buffers;
  for (int v = 0; v < 8; ++v) {
    const uint32_t len = 1 + 37 * v;
    buffers.emplace_back(host->Keep(mixhost::Samples(len, static_cast<uint8_t>(10 + 20 * v))), len);
  }
  host->SetChannel(0, mixhost::Samples(50, 10));
  ASSERT_TRUE(host->Start(22050, &error)) << error;
  uint64_t handovers = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (host->Stats().blocksPlayed < 10000 && std::chrono::steady_clock::now() < deadline) {
    const auto& [buf, len] = buffers[handovers % buffers.size()];
    if (host->HandOver(0, buf, len)) ++handovers;
  }
  host->Stop();
  host.reset();
  const std::vector<uint8_t> played = ReadU8Wav(out);
  std::remove(out.c_str());
  ASSERT_GE(played.size(), 10000u * kBlock);
  ASSERT_EQ(played.size() % kBlock, 0u);
  std::set<uint8_t> seen;
  for (size_t b = 2; b < played.size() / kBlock; ++b) {
    const uint8_t first = played[b * kBlock];
    for (size_t k = 1; k < kBlock; ++k) ASSERT_EQ(played[b * kBlock + k], first) << "block " << b << " mixes two buffers";
    seen.insert(first);
  }
  EXPECT_GT(handovers, 100u);
  RecordProperty("handovers", static_cast<int>(handovers));
  EXPECT_EQ(seen.size(), buffers.size()) << "every buffer was played";
}

}  // namespace
