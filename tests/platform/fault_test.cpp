// Fault injection through the simulated backend: on each path, every platform
// call that can fail fails once, in turn (each call of it, one run apiece).
// The path must end in the state its routine names and lose nothing: no GDI
// object, selector, open file, live timer, begun period or open device left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "boss/boss_internal.h"
#include "boss/fixture.h"
#include "w31/mmsystem.h"
#include "support/bmp.h"
#include "twinmix/waveprm.h"
#include "w31/user.h"

namespace {

namespace fs = std::filesystem;

// The count includes the entries for the directory itself and its parent, and the descriptor
// opendir holds while reading. Those extras are the same on each call, so results are good for
// comparing with each other but not as an absolute number. If the directory can't be opened the
// result is 0.
int OpenFiles() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

// One failure: the call's name and which of its calls (0: the first).
struct Fault {
  // Empty for the run in which nothing is made to fail.
  std::string call;
  uint32_t nth;
};

// Runs path once with nothing failing, then once for every call it made of
// each failure point, that call failing; check looks at the end state.
// Returns the failure points of the run without a fault.
std::vector<std::string> EveryFaultInTurn(const std::function<void()>& path,
                                          const std::function<void(const Fault&)>& check) {
  // The run without a fault serves two purposes: it checks the normal end state, and it records
  // which calls can fail and how often each was made.
  w31::sim::Reset();
  path();
  check(Fault{"", 0});
  const std::vector<std::string> points = w31::sim::FailurePoints();
  // The whole list is built before the loop resets the backend, so it rests on the clean run
  // alone. A call made six times gives six entries, nth 0 to 5, and so six more runs.
  std::vector<Fault> faults;
  for (const std::string& call : points)
    for (uint32_t n = 0; n < w31::sim::TimesAsked(call); ++n) faults.push_back(Fault{call, n});
  for (const Fault& f : faults) {
    w31::sim::Reset();
    EXPECT_TRUE(w31::sim::FailNext(f.call, f.nth));
    path();
    // A failure still pending means the path never reached that call, so the run would have tested
    // nothing.
    EXPECT_EQ(w31::sim::PendingFailures(), 0u) << f.call << " #" << f.nth << " was never made to fail";
    check(f);
  }
  return points;
}

std::string Name(const Fault& f) { return f.call.empty() ? "no fault" : f.call + " #" + std::to_string(f.nth); }

// ---------------------------------------------------------------- boss

class BossUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current directory belongs to the whole process, so it is saved here and put back in
    // TearDown. The process id in the new directory's name keeps test processes running at once
    // out of each other's files.
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("fault_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    testing_support::Bmp b;
    b.width = 64, b.height = 48;
    testing_support::WriteFile(dir_ / "BOSS.BMP", b.Bytes());
    w31::mm::SetSearchDirectories({""});
  }
  void TearDown() override {
    w31::mm::SetSearchDirectories({});
    // Step out of the temporary directory before removing it, so the process isn't left with a
    // deleted current directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // The program from the start, as in a new process, ended by one key.
  static int16_t Run() {
    EXPECT_TRUE(boss_test::FreshProgram());
    // The key is queued before WinMain starts, because nothing else could supply input once the
    // call is running.
    w31::sim::PushInput(WM_KEYDOWN, 'Q');
    return WinMain(0x0F07, 0, LPSTR{}, SW_SHOWNORMAL);
  }
  fs::path old_, dir_;
};

TEST_F(BossUnderFaults, EveryFailureOnTheWayToTheWindowEndsCleanly) {
  // Both baselines are taken once, before the first run. A run that leaks therefore fails its own
  // check, and the later runs fail too, so the first failure reported is the one to look at.
  const uint32_t selectors = w31::SelectorsInUse();
  const int files = OpenFiles();
  int16_t code = -1;
  const std::vector<std::string> points =
      EveryFaultInTurn([&] { code = Run(); },
                       [&](const Fault& f) {
                         // Only a window that cannot be made ends the program with 1;
                         // anything else still shows a window, white without a surface.
                         const bool noWindow = f.call == "RegisterClass" || f.call == "CreateWindow";
                         // A failed CreateWindow must give 1 and no ShowWindow call; a failed
                         // GetDC must give 0 and a shown window.
                         EXPECT_EQ(code, noWindow ? 1 : 0) << Name(f);
                         EXPECT_EQ(w31::sim::Calls("ShowWindow").empty(), noWindow) << Name(f);
                         EXPECT_EQ(w31::gdi::LiveObjects(), 0u) << Name(f) << ": GDI objects left";
                         EXPECT_EQ(w31::SelectorsInUse(), selectors) << Name(f) << ": memory left";
                         EXPECT_EQ(OpenFiles(), files) << Name(f) << ": the picture left open";
                         // An empty pixel vector is the expected answer for a window that no
                         // longer exists.
                         std::vector<uint8_t> none;
                         int w = 0, h = 0;
                         EXPECT_EQ(w31::user::WindowPixels(0x3002, &w, &h), none) << Name(f) << ": a window left";
                       });
  // This pins the list itself: a new call that can fail on this path, or a changed order of first
  // use, fails here until the list is updated.
  EXPECT_EQ(points,
            (std::vector<std::string>{"RegisterClass", "CreateWindow", "mmioOpen", "mmioRead", "mmioSeek",
                                      "GlobalAlloc", "GetDC", "CreatePalette", "WinGCreateDC", "WinGCreateBitmap"}))
      << "the calls that can fail on the way, in the order they are first made";
}

// ---------------------------------------------------------------- RUNGAUGE

TEST(RungaugeUnderFaults, EveryFailureOfAStartEndsWithNoTimerAndNoPeriodHeld) {
  // The simulated drivers are chosen before the library is loaded and started, so its timer calls
  // reach the backend that can fail them.
  ASSERT_TRUE(w31::mm::SelectTimerDriver("sim"));
  ASSERT_TRUE(w31::user::SelectMessageBoxDriver("sim"));
  w31::sim::SetTimerCaps(1, 65535);
  const HINSTANCE lib = LoadLibrary("RUNGAUGE");
  ASSERT_GE(lib, 32);
  using Start = int16_t (*)(uint32_t, uint16_t);
  using Log = void (*)(const char*);
  using Begin = void (*)(uint16_t);
  using End = void (*)();
  const auto start = reinterpret_cast<Start>(GetProcAddress(lib, "_RGAUGESTARTPROFILING"));
  const auto log = reinterpret_cast<Log>(GetProcAddress(lib, "_RGAUGELOGRESULTS"));
  const auto begin = reinterpret_cast<Begin>(GetProcAddress(lib, "_RGAUGECODEREGIONBEGIN"));
  const auto end = reinterpret_cast<End>(GetProcAddress(lib, "_RGAUGECODEREGIONEND"));
  const auto reset = reinterpret_cast<End>(GetProcAddress(lib, "_RGAUGERESET"));
  ASSERT_TRUE(start && log && begin && end && reset);
  const std::string path = testing::TempDir() + "fault_rungauge_" + std::to_string(::getpid()) + ".log";
  int16_t result = -1;
  const std::vector<std::string> points = EveryFaultInTurn(
      [&] {
        // The library stays loaded through all the runs, so each run begins by resetting what the
        // one before left in it.
        reset();
        result = start(2, 10);
        begin(1);
        // The five firings fall between begin and end of region 1, which is why the log must show
        // 5 ticks when the timer was set.
        w31::sim::FireTimers(5);
        end();
        log(path.c_str());
      },
      [&](const Fault& f) {
        // A failed timeBeginPeriod is not fatal: the start still returns 0 and the ticks are still
        // counted. The other two failures return 1 and leave 0 ticks.
        EXPECT_EQ(result, f.call == "timeGetDevCaps" || f.call == "timeSetEvent" ? 1 : 0) << Name(f);
        const bool ticking = f.call != "timeGetDevCaps" && f.call != "timeSetEvent";
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(text.find(ticking ? "[5 ticks]" : "[0 ticks]"), std::string::npos) << Name(f) << "\n" << text;
        // The path makes no separate stop call, so the timer has to be gone by the time the log
        // call returns.
        EXPECT_TRUE(w31::sim::LiveTimers().empty()) << Name(f) << ": a timer left";
        // Ending the period serves as the probe: it is refused only when no begin of 10, the value
        // given to start, is outstanding.
        EXPECT_EQ(timeEndPeriod(10), TIMERR_NOCANDO) << Name(f) << ": a period left begun";
      });
  EXPECT_EQ(points, (std::vector<std::string>{"timeGetDevCaps", "timeBeginPeriod", "timeSetEvent"}));
  std::remove(path.c_str());
  FreeLibrary(lib);
}

// ---------------------------------------------------------------- TWINMIX

TEST(TwinmixUnderFaultsDeathTest, ALoadWithoutMemoryForTheSumTableEndsTheProgram) {
  // The statement runs in a child process, so neither the injected failure nor the exit touches
  // this one. The pattern is matched against what the child writes to its error output.
  EXPECT_DEATH(
      {
        w31::sim::Reset();
        w31::sim::FailNext("GlobalAlloc");
        LoadLibrary("TWINMIX");
      },
      "out of memory: huge array of 0x00010000 bytes");
}

// A host of its own over the simulated device: the record, both blocks
// queued once, four blocks played, then done, reset, unprepare, close.
TEST(TwinmixUnderFaults, EveryFailureOnTheCallbackPathLeavesTheDeviceClosable) {
  w31::mm::WaveDriverConfig sim;
  sim.driver = "sim";
  ASSERT_TRUE(w31::mm::SelectWaveDriver(sim));
  const HINSTANCE lib = LoadLibrary("TWINMIX");
  ASSERT_GE(lib, 32);
  const auto callback = reinterpret_cast<uintptr_t>(GetProcAddress(lib, MAKEINTRESOURCE(TWINMIX_ORD_MIXERCALLBACK)));
  ASSERT_NE(callback, 0u);
  const HGLOBAL hrecord = GlobalAlloc(GHND, sizeof(MixerInfoStruct));
  const HGLOBAL htables = GlobalAlloc(GHND, 512);
  const MixerInfoPtr info = FarPtr<MixerInfoStruct>(GlobalLock(hrecord));
  const FarPtr<uint8_t> tables = FarPtr<uint8_t>(GlobalLock(htables));
  // Both 256-byte volume tables, one per channel, map each sample value to itself: entry 128 holds
  // 128 in the first table and, at index 384, in the second.
  for (int s = 0; s < 256; ++s) ResolveFar(tables, 512)[s] = ResolveFar(tables, 512)[256 + s] = uint8_t(s);
  MixerInfoStruct* m = ResolveFar(info);
  // Taken after the library, the record and the tables have their memory, so only what a run
  // itself leaves behind counts as lost.
  const uint32_t selectors = w31::SelectorsInUse();

  // Declared outside the path because the check reads them afterwards. They are not cleared
  // between runs, so after a failed open all but opened still hold the previous run's values.
  MMRESULT opened = 0, prepared[2] = {}, written[2] = {};
  uint32_t flagsAfterPlay[2] = {};
  MMRESULT closed = 0;
  const std::vector<std::string> points = EveryFaultInTurn(
      [&] {
        *m = MixerInfoStruct{};
        // 128 is the middle level of unsigned 8-bit sound, which is silence. Both channels point
        // at this single byte, with a length of 1.
        m->nullbuf = 128;
        const FarPtr<uint8_t> nullbuf(info.selector(), offsetof(MixerInfoStruct, nullbuf));
        m->chan0buf = m->chan0ptr = m->chan1buf = m->chan1ptr = nullbuf;
        m->chan0buflen = m->chan1buflen = 1;
        m->chan0volptr = tables;
        m->chan1volptr = HugeAdd(tables, 256);
        m->audioblklen = 16;
        for (int b = 0; b < 2; ++b) {
          // The blocks lie AUDIOBLKSIZE apart in the record, though only 16 bytes of each are
          // played. The address is built from the record's own selector, as a far pointer into the
          // same allocation.
          m->wavehdr[b].lpData =
              FarPtr<uint8_t>(info.selector(), uint16_t(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
          m->wavehdr[b].dwBufferLength = 16;
        }
        const PCMWAVEFORMAT fmt = Pcm8Mono(22050);
        // The record's far pointer goes along as instance data.
        opened = waveOutOpen(&m->hwaveout, WAVE_MAPPER, &fmt.wf, callback, info.raw, CALLBACK_FUNCTION);
        // Without an open device there is nothing to prepare, reset or close.
        if (opened != MMSYSERR_NOERROR) return;
        auto header = [&](int b) {
          return FarPtr<WAVEHDR>(info.selector(), uint16_t(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR)));
        };
        for (int b = 0; b < 2; ++b) prepared[b] = waveOutPrepareHeader(m->hwaveout, header(b), sizeof(WAVEHDR));
        // A block whose prepare failed is not written, and takes the prepare error as its write
        // result. The other block is still queued.
        for (int b = 0; b < 2; ++b)
          written[b] = prepared[b] ? prepared[b] : waveOutWrite(m->hwaveout, header(b), sizeof(WAVEHDR));
        for (int i = 0; i < 4; ++i) w31::sim::PlayNextBlock(m->hwaveout);
        // Read the flags before the reset below, which hands the queued blocks back and so changes
        // them.
        for (int b = 0; b < 2; ++b) flagsAfterPlay[b] = m->wavehdr[b].dwFlags;
        // Must be set before the reset: blocks returned by it go through the callback, which would
        // otherwise queue them again and keep the device from closing.
        m->done = 1;
        waveOutReset(m->hwaveout);
        for (int b = 0; b < 2; ++b)
          if (!prepared[b]) waveOutUnprepareHeader(m->hwaveout, header(b), sizeof(WAVEHDR));
        closed = waveOutClose(m->hwaveout);
      },
      [&](const Fault& f) {
        // The results of the later calls are left over from an earlier run here, so only the open
        // is checked.
        if (f.call == "waveOutOpen") {
          EXPECT_EQ(opened, MMSYSERR_ALLOCATED);
          return;
        }
        ASSERT_EQ(opened, MMSYSERR_NOERROR) << Name(f);
        EXPECT_EQ(closed, MMSYSERR_NOERROR) << Name(f) << ": every block came back";
        // The record still holds the old handle, so a second close must be refused.
        EXPECT_EQ(waveOutClose(m->hwaveout), MMSYSERR_INVALHANDLE) << Name(f) << ": and the device is gone";
        EXPECT_EQ(w31::SelectorsInUse(), selectors) << Name(f);
        if (f.call == "waveOutPrepareHeader") {
          // Each block is prepared once and in order, so the number of the failed call is also the
          // index of the block.
          EXPECT_EQ(prepared[f.nth], MMSYSERR_NOMEM) << Name(f);
        } else if (f.call == "waveOutWrite") {
          // Whether the host's write failed or the callback's, that block is
          // out of the cycle, neither done nor queued; the other plays on.
          const int dropped = (flagsAfterPlay[0] & WHDR_INQUEUE) ? 1 : 0;
          // If the host's first write fails, block 0 is left with WHDR_PREPARED alone, so dropped
          // is 0, while block 1 keeps both flags through all four plays.
          EXPECT_EQ(flagsAfterPlay[dropped], WHDR_PREPARED) << Name(f);
          EXPECT_EQ(flagsAfterPlay[1 - dropped], WHDR_PREPARED | WHDR_INQUEUE) << Name(f);
          // Writes 0 and 1 are the host's, so their errors come back in written. Writes 2 to 5 are
          // made by the callback, and the host sees no result from them.
          if (f.nth < 2) {
            EXPECT_EQ(written[f.nth], MMSYSERR_NOMEM) << Name(f);
          }
        } else {
          // Reached by the run without a fault, where both blocks must still be cycling. A new
          // failure point would also land here and fail.
          EXPECT_EQ(f.call, "") << "a failure point not on this path's list";
          for (int b = 0; b < 2; ++b) EXPECT_EQ(flagsAfterPlay[b], WHDR_PREPARED | WHDR_INQUEUE);
        }
      });
  EXPECT_EQ(points, (std::vector<std::string>{"waveOutOpen", "waveOutPrepareHeader", "waveOutWrite"}));
  // Holds for a failed last write too, since the call is counted when it is asked for: two writes
  // to start, then one for each of the four blocks played.
  EXPECT_EQ(w31::sim::TimesAsked("waveOutWrite"), 6u) << "two by the host, four by the callback";
  GlobalUnlock(hrecord);
  GlobalFree(hrecord);
  GlobalUnlock(htables);
  GlobalFree(htables);
  FreeLibrary(lib);
}

}  // namespace
