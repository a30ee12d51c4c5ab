// w31-host on a real sound server: headless without --out, its sound goes
// through the platform's wave output and SDL into a sound server of the
// test's own (PulseAudio, and PipeWire through SDL's driver for it). The recording of the sink's monitor holds the music and each
// scripted effect where the script put it, the run ends on time, and the
// card did not run dry at the start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/mix.h"
#include "support/align.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/sound_server.h"
#include "support/wav.h"

namespace {

using testing_support::BuiltCommand;
using testing_support::Child;
using testing_support::kSanitized;
namespace fs = std::filesystem;

using host_test::B;
using host_test::HostMix;
using host_test::Mix;

class HostOnASoundServer : public ::testing::TestWithParam<testing_support::ServerKind> {};
INSTANTIATE_TEST_SUITE_P(, HostOnASoundServer, ::testing::ValuesIn(testing_support::ServerKinds()),
                         [](const auto& info) { return std::string(testing_support::ServerName(info.param)); });

// A run of w31-host --headless on the server, and the recording of its sink.
struct HeadlessRun {
  std::vector<uint8_t> rec;
  std::string said;
  int status = -1;
  double took = 0;
  unsigned long long underruns = 0;
};

// Runs the host for two seconds with the server's sink recorded.
void RecordATwoSecondRun(testing_support::SoundServer& pulse, HeadlessRun* run) {
  const testing_support::ScratchDir scratch("w31_host_pulse_");
  ASSERT_FALSE(scratch.path.empty());
  const fs::path work = scratch.path;
  const fs::path recorded = work / "recorded.wav";
  fs::create_directories(work / "run");

  ASSERT_TRUE(pulse.StartRecording(recorded.string(), static_cast<int>(host::kRate))) << pulse.Log();
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const std::string& e : pulse.Env()) argv.push_back(e);
  argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --headless --seconds 2 --music-volume 70 2>&1",
                           (work / "run").string(), BuiltCommand("w31-host")});
  const auto t0 = std::chrono::steady_clock::now();
  Child child(argv);
  run->said = child.ReadAll(30000);
  run->status = child.Wait(10000);
  run->took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what the server still holds reaches the monitor
  pulse.StopRecording();
  int recordedRate = 0;
  run->rec = testing_support::ReadU8Wav(recorded.string(), &recordedRate);
  EXPECT_EQ(recordedRate, static_cast<int>(host::kRate));
  const bool wroteWav = fs::exists(work / "run" / "w31-host.wav");

  ASSERT_EQ(run->status, 0) << run->said;
  EXPECT_FALSE(wroteWav) << "a card was there: no WAV file";
}

// It played on the card, which did not run dry at the start, and ended on
// time; the underruns it counted in run->underruns.
void ExpectItPlayedOnTheCardOnTime(HeadlessRun* run) {
  const std::string& said = run->said;
  unsigned long long early = 0;
  const size_t at = said.find("s played on the sound card, ");
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_EQ(std::sscanf(said.c_str() + at, "s played on the sound card, %llu underruns (%llu in the first second)",
                        &run->underruns, &early),
            2)
      << said;
  EXPECT_EQ(early, 0u) << "the card ran dry in the first second\n" << said;
  EXPECT_LT(run->took, kSanitized ? 3.0 : 2.5) << "--seconds 2 ends within half a second of its time";
  std::printf("w31-host --headless --seconds 2 on the server: %.2f s of wall time, %llu underruns\n", run->took,
              run->underruns);
}

// Aligned on the music alone (the first effect comes at 0.25 s): the offset
// in the recording where it fits best, near its first sound.
void AlignOnTheMusic(const std::vector<uint8_t>& rec, const HostMix& mix, testing_support::Alignment* aligned) {
  auto musicAt = [&](uint32_t n) { return mix.MusicAt(n); };
  ASSERT_NO_FATAL_FAILURE(testing_support::Align(rec, musicAt, {2 * host::kRate, 2 * B, 4000, 600, 300}, aligned));
  // (The server's two conversions leave 1 to 3 levels; a gap or a wrong
  // offset gives more than 15.)
  ASSERT_LT(aligned->error, 5.0) << "the music is not in the recording";
  ASSERT_LE(aligned->shift + 2 * host::kRate, static_cast<int64_t>(rec.size())) << "the recording holds the whole run";
}

// Where each effect starts in the mix, and its samples.
using Onsets = std::vector<std::pair<uint32_t, host::Samples>>;

// Each effect: what the recording holds beyond the music, matched against
// the effect from each block it may start at. (A square wave's edges and
// a noise burst lose the most to the server's resampling, several levels
// of mean error where the music loses one: the shape is compared, by
// correlation, and the level by the least-squares gain.)
void FindEachEffectAfterItsCue(const std::vector<uint8_t>& rec, const HostMix& mix, int64_t shift, Onsets* onsets) {
  for (const host_test::Cue& c : host_test::kCues) {
    const host::Samples fx = host::EffectSound(c.effect);
    const char* name = host::kEffectNames[c.effect];
    // Best over a sample either way: the server's delay is not a whole
    // number of samples, and a noise burst decorrelates at half a sample.
    auto match = [&](uint32_t n, double* gain) {
      double best = -1;
      for (int64_t d = -1; d <= 1; ++d) {
        double re = 0, rr = 0, ee = 0;
        for (uint32_t k = n; k < n + 1000; ++k) {
          const double r = rec[static_cast<size_t>(k + shift + d)] - mix.MusicAt(k), e = mix.vol1[fx[k - n]] - 128;
          re += r * e, rr += r * r, ee += e * e;
        }
        if (const double c = re / std::sqrt(rr * ee); c > best) {
          best = c;
          if (gain) *gain = re / ee;
        }
      }
      return best;
    };
    // A card counts bytes as they are taken, inside a block: the cue is
    // seen in the block that holds it, which takes the effect when it ends;
    // the block after the one queued then starts with it. A cue on a block's
    // end is seen as that block goes back, before or after the completion
    // takes the hand-over: the same earliest block either way.
    const uint32_t cue = static_cast<uint32_t>(std::lround(c.at * host::kRate));
    const uint32_t earliest = ((cue + B - 1) / B + 1) * B;
    uint32_t onset = 0;
    double fit = -1;
    for (uint32_t n = earliest - B; n <= earliest + 4 * B; n += B)
      if (const double r = match(n, nullptr); r > fit) fit = r, onset = n;
    double gain = 0;
    match(onset, &gain);
    EXPECT_GT(fit, 0.85) << name << " not found after its cue at " << c.at << " s";
    EXPECT_LT(match(onset - B, nullptr), 0.6) << name << " starts at " << onset << ", not a block before";
    EXPECT_LT(match(onset + B, nullptr), 0.6) << name << " starts at " << onset << ", not a block after";
    EXPECT_NEAR(gain, 1.0, 0.25) << name << " at its volume";
    EXPECT_GE(onset, earliest) << name;
    EXPECT_LE(onset, earliest + 3 * B) << name << " at most three blocks late";
    onsets->emplace_back(onset, fx);
    std::printf("%s: cue at sample %u, heard from %u (%+d blocks), correlation %.3f, gain %.2f\n", name, cue, onset,
                static_cast<int>(onset - earliest) / static_cast<int>(B), fit, gain);
  }
}

// The whole mix, block by block: the first second always; the rest when
// the card never ran dry (an underrun on a busy machine later on shifts
// what follows it, and is counted by the run).
void ExpectTheWholeMix(const HeadlessRun& run, const HostMix& mix, const testing_support::Alignment& aligned,
                       const Onsets& onsets) {
  auto mixAt = [&](uint32_t k) {
    int ch1 = 128;
    for (const auto& [from, fx] : onsets)
      if (k >= from) ch1 = k - from < fx.size() ? fx[k - from] : 128;
    return Mix(mix.MusicAt(k), mix.vol1[ch1]);
  };
  auto error = [&](uint32_t from, uint32_t n) {
    return testing_support::MeanError(run.rec, aligned.shift, from, n, mixAt);
  };
  std::string profile;
  for (uint32_t k = 2 * B; k + B <= 2 * host::kRate; k += B)
    profile.append(1, ' ').append(std::to_string(static_cast<int>(error(k, B))));
  EXPECT_LT(error(2 * B, host::kRate - 2 * B), 5.0) << "first second; per block:" << profile;
  if (run.underruns == 0)
    EXPECT_LT(error(host::kRate, host::kRate - B), 5.0) << "second second; per block:" << profile;
  else
    std::printf("%llu underruns after the first second: the second second is not compared\n", run.underruns);
  std::printf("recording matches the mix at offset %lld, mean error %.2f levels\n",
              static_cast<long long>(aligned.shift), aligned.error);
}

TEST_P(HostOnASoundServer, PlaysTheMixWithEachEffectInPlaceAndEndsOnTime) {
  if (testing_support::Emulated())
    GTEST_SKIP() << "real time: an emulated w31-host does not keep a card fed (it ran dry in its first second)";
  std::string why;
  auto pulse = testing_support::SoundServer::Start(GetParam(), &why);
  if (!pulse) GTEST_SKIP() << why;
  HeadlessRun run;
  ASSERT_NO_FATAL_FAILURE(RecordATwoSecondRun(*pulse, &run));
  ASSERT_NO_FATAL_FAILURE(ExpectItPlayedOnTheCardOnTime(&run));
  const HostMix mix;
  testing_support::Alignment aligned;
  ASSERT_NO_FATAL_FAILURE(AlignOnTheMusic(run.rec, mix, &aligned));
  Onsets onsets;
  FindEachEffectAfterItsCue(run.rec, mix, aligned.shift, &onsets);
  ExpectTheWholeMix(run, mix, aligned, onsets);
}

// The sound server dies, or stops answering, under a headless run: the host
// says so in one line on standard error naming the card (its log still
// written) and exits 1 within a few seconds; SIGTERM ends a run on a
// stopped server within a second.
TEST_P(HostOnASoundServer, ALostOrStoppedServerEndsTheRunWithOneLine) {
  const testing_support::ScratchDir scratch("w31_host_pulse_");
  ASSERT_FALSE(scratch.path.empty());
  const std::string dir = scratch.path;
  for (const auto& c : testing_support::LostServerCases(GetParam(), kSanitized)) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto pulse = testing_support::SoundServer::Start(GetParam(), &why);
    if (!pulse) GTEST_SKIP() << why;
    fs::remove(fs::path(dir) / "w31-host.log");
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const std::string& e : pulse->Env()) argv.push_back(e);
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --headless --seconds 30 2>&1 >stdout.txt", dir,
                             BuiltCommand("w31-host")});
    testing_support::ExpectLostServerEnd(*pulse, argv, c, "w31-host");
    EXPECT_TRUE(fs::exists(fs::path(dir) / "w31-host.log")) << "the log is written all the same";
  }
}

}  // namespace
