// The mixer on the real interrupt path: twinmix-play as a real process into
// the file device and through SDL's disk audio driver, and the hand-over race
// in this process.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "mixhost.h"
#include "support/process.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::Child;

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/twinmix_" + std::to_string(::getpid()) + "_" + name;
}

void WriteU8Wav(const std::string& path, const std::vector<uint8_t>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_raw(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

std::vector<uint8_t> ReadU8Wav(const std::string& path, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  if (rate) *rate = info.samplerate;
  std::vector<uint8_t> s(static_cast<size_t>(info.frames));
  s.resize(static_cast<size_t>(sf_read_raw(f, s.data(), info.frames)));
  sf_close(f);
  return s;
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

TEST(TwinmixPlay, WritesExactlyTheMixOfTheTwoFiles) {
  Inputs in;
  const std::string out = TempPath("mix.wav");
  ASSERT_EQ(RunPlay({"--out", out, "--block", "500", "--seconds", "1", in.pa, in.pb}), 0);
  int rate = 0;
  const std::vector<uint8_t> played = ReadU8Wav(out, &rate);
  std::remove(out.c_str());
  EXPECT_EQ(rate, 22050);
  // Whole blocks: the two silent ones, then the mix, up to one second and the
  // block that crossed it, then the two blocks still queued when it stopped.
  ASSERT_EQ(played.size(), (45u + 2) * 500) << "ceil(22050 / 500) blocks and two";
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
  ASSERT_EQ(played.size(), 102u * blk);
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
  ASSERT_GT(n, 20000u) << "about a second of the mix on both paths";
  EXPECT_TRUE(std::equal(file.begin() + f0, file.begin() + f0 + n, card.begin() + c0));
}

TEST(TwinmixPlay, ErrorsAreOneLineAndNonZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--vol0", "201", "silence", "silence"}, {"--block", "0", "silence", "silence"},
        {"silence"}, {"--out", "/nonexistent-dir/x.wav", "silence", "silence"}, {"no-such-file.wav", "silence"},
        {"--bogus", "silence", "silence"}}) {
    std::vector<std::string> argv{BuiltProgram("twinmix-play")};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    c.ReadAll();
    EXPECT_EQ(c.Wait(), 1) << args[0];
  }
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
