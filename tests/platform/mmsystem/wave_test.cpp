// The wave-output calls as a host sees them, on the simulated device and the
// file device.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "w31/mmsystem.h"

namespace {

struct Seen {
  std::vector<uint16_t> messages;
  std::vector<uint32_t> headers;
  pid_t thread = 0;
};

Seen* g_seen = nullptr;
void Record(HWAVEOUT, uint16_t msg, uint32_t, uint32_t p1, uint32_t) {
  g_seen->messages.push_back(msg);
  if (msg == WOM_DONE) g_seen->headers.push_back(p1);
  g_seen->thread = static_cast<pid_t>(::syscall(SYS_gettid));
}

class Wave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback runs at interrupt time, where nothing may allocate: room
    // for every message a test sees is made here.
    seen.messages.reserve(64);
    seen.headers.reserve(64);
    g_seen = &seen;
    w31::sim::Reset();
    w31::mm::WaveDriverConfig sim;
    sim.driver = "sim";
    ASSERT_TRUE(w31::mm::SelectWaveDriver(sim));
    for (int b = 0; b < 2; ++b) {
      hdr[b] = static_cast<WAVEHDR*>(ResolveFar(memory.far<void>(uint16_t(64 * b)), 32));
      *hdr[b] = WAVEHDR{};
      hdr[b]->lpData = memory.far<uint8_t>(uint16_t(1000 + 100 * b));
      hdr[b]->dwBufferLength = 100;
    }
  }
  void TearDown() override { g_seen = nullptr; }
  FarPtr<WAVEHDR> H(int b) const { return memory.far<WAVEHDR>(uint16_t(64 * b)); }
  MMRESULT Open(uint32_t rate = 8000) {
    const PCMWAVEFORMAT f = Pcm8Mono(rate);
    return waveOutOpen(&hwo, WAVE_MAPPER, &f.wf, reinterpret_cast<uintptr_t>(&Record), 0, CALLBACK_FUNCTION);
  }

  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 7);
  w31::HostSelector memory{bytes.data(), 4096};
  WAVEHDR* hdr[2];
  HWAVEOUT hwo = 0;
  Seen seen;
};

TEST_F(Wave, OnlyPcmEightBitMonoOpens) {
  PCMWAVEFORMAT f = Pcm8Mono(22050);
  f.wBitsPerSample = 16;
  EXPECT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f.wf, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  f = Pcm8Mono(22050);
  f.wf.nChannels = 2;
  EXPECT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f.wf, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  f = Pcm8Mono(22050);
  f.wf.wFormatTag = 3;
  EXPECT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f.wf, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  f = Pcm8Mono(22050);
  EXPECT_EQ(waveOutOpen(&hwo, 5, &f.wf, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f.wf, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR)
      << "a query opens nothing";
  w31::sim::SetWaveDeviceAvailable(false);
  EXPECT_EQ(waveOutGetNumDevs(), 0);
  EXPECT_EQ(Open(), MMSYSERR_NODRIVER);
  w31::sim::SetWaveDeviceAvailable(true);
  EXPECT_EQ(waveOutGetNumDevs(), 1);
}

TEST_F(Wave, OpenAndCloseCallBackFromInsideTheCalls) {
  ASSERT_EQ(Open(), MMSYSERR_NOERROR);
  EXPECT_EQ(seen.messages, std::vector<uint16_t>{WOM_OPEN});
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  EXPECT_EQ(seen.messages, (std::vector<uint16_t>{WOM_OPEN, WOM_CLOSE}));
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_INVALHANDLE);
}

TEST_F(Wave, HeadersArePreparedQueuedOncePlayedAndHandedBack) {
  ASSERT_EQ(Open(), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(hwo, H(0), 32), WAVERR_UNPREPARED);
  ASSERT_EQ(waveOutPrepareHeader(hwo, H(0), 32), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(hwo, H(1), 32), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutPrepareHeader(hwo, H(0), 31), MMSYSERR_INVALPARAM) << "a header is 32 bytes";
  ASSERT_EQ(waveOutWrite(hwo, H(0), 32), MMSYSERR_NOERROR);
  EXPECT_EQ(hdr[0]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_EQ(waveOutWrite(hwo, H(0), 32), WAVERR_STILLPLAYING) << "never queued twice";
  EXPECT_EQ(waveOutUnprepareHeader(hwo, H(0), 32), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveOutWrite(hwo, H(1), 32), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);

  ASSERT_TRUE(w31::sim::PlayNextBlock(hwo));
  EXPECT_EQ(seen.headers, std::vector<uint32_t>{H(0).raw});
  EXPECT_EQ(hdr[0]->dwFlags, WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(w31::sim::PlayedBytes(hwo).size(), 100u);

  // Reset hands back what is still queued, with WOM_DONE, before it returns.
  ASSERT_EQ(waveOutWrite(hwo, H(0), 32), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
  EXPECT_EQ(seen.headers, (std::vector<uint32_t>{H(0).raw, H(1).raw, H(0).raw}));
  EXPECT_EQ(hdr[1]->dwFlags, WHDR_PREPARED | WHDR_DONE);
  EXPECT_FALSE(w31::sim::PlayNextBlock(hwo));
  EXPECT_EQ(w31::sim::PlayedBytes(hwo).size(), 100u) << "nothing more was played";
  EXPECT_EQ(waveOutUnprepareHeader(hwo, H(0), 32), MMSYSERR_NOERROR);
  EXPECT_EQ(hdr[0]->dwFlags, WHDR_DONE);
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
}

// A host that closes its device from inside the device's own callback: the
// close is refused and frees nothing (the stream goes on handing the block
// back after the callback returns; ASan sees any use of freed memory).
struct CloseInside {
  uint16_t msg;
  MMRESULT result = 0xFFFF;
  int tries = 0;
};
CloseInside* g_close = nullptr;
void CloseFromCallback(HWAVEOUT h, uint16_t msg, uint32_t, uint32_t, uint32_t) {
  if (!g_close || msg != g_close->msg) return;
  ++g_close->tries;
  g_close->result = waveOutClose(h);
}

// A header and its data in blocks of their own, as a host allocates them;
// the data starts in the second tile of its block. While either is queued,
// GlobalFree refuses it, however the block comes back: played, or handed
// back by a reset. ASan sees the device read a freed block if it is not so.
TEST_F(Wave, AQueuedBlockCannotBeFreedUntilItIsBack) {
  for (const bool played : {true, false}) {
    SCOPED_TRACE(played ? "played" : "reset");
    seen.headers.clear();
    ASSERT_EQ(Open(), MMSYSERR_NOERROR);
    const HGLOBAL header = GlobalAlloc(GHND, sizeof(WAVEHDR));
    const HGLOBAL data = GlobalAlloc(GHND, 70000);
    ASSERT_TRUE(header && data);
    const FarPtr<WAVEHDR> p(GlobalLock(header));
    WAVEHDR* h = ResolveFar(p);
    h->lpData = HugeAdd(FarPtr<uint8_t>(GlobalLock(data)), 65536 + 100);
    h->dwBufferLength = 300;
    std::memset(ResolveFar(h->lpData, 300), 9, 300);
    ASSERT_EQ(waveOutPrepareHeader(hwo, p, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, p, sizeof(WAVEHDR)), MMSYSERR_NOERROR);

    EXPECT_EQ(GlobalFree(data), data) << "its data is queued";
    EXPECT_EQ(GlobalFree(header), header) << "the header is queued";
    EXPECT_EQ(GlobalSize(data), 70000u) << "still there";
    if (played) {
      ASSERT_TRUE(w31::sim::PlayNextBlock(hwo));
      EXPECT_EQ(w31::sim::PlayedBytes(hwo), std::vector<uint8_t>(300, 9));
    } else {
      EXPECT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(seen.headers, std::vector<uint32_t>{p.raw});
    EXPECT_EQ(h->dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(hwo, p, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(GlobalFree(data), 0) << "back from the device";
    EXPECT_EQ(GlobalFree(header), 0);
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  }
}

TEST_F(Wave, ACloseFromInsideItsOwnCallbackIsRefused) {
  const struct {
    uint16_t msg;
    MMRESULT expected;
  } cases[] = {
      {WOM_DONE, WAVERR_STILLPLAYING},    // the last block handed back: nothing is queued
      {WOM_OPEN, WAVERR_STILLPLAYING},    // from inside waveOutOpen
      {WOM_CLOSE, MMSYSERR_INVALHANDLE},  // from inside waveOutClose: closed already
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    CloseInside inside{c.msg};
    g_close = &inside;
    const PCMWAVEFORMAT f = Pcm8Mono(8000);
    ASSERT_EQ(
        waveOutOpen(&hwo, WAVE_MAPPER, &f.wf, reinterpret_cast<uintptr_t>(&CloseFromCallback), 0, CALLBACK_FUNCTION),
        MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(hwo, H(0), 32), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, H(0), 32), MMSYSERR_NOERROR);
    ASSERT_TRUE(w31::sim::PlayNextBlock(hwo));
    EXPECT_EQ(hdr[0]->dwFlags, WHDR_PREPARED | WHDR_DONE) << "the block came back whole";
    if (c.msg != WOM_CLOSE) {
      EXPECT_EQ(inside.tries, 1);
      EXPECT_EQ(inside.result, c.expected);
      EXPECT_EQ(waveOutUnprepareHeader(hwo, H(0), 32), MMSYSERR_NOERROR) << "the device is still open";
    }
    EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR) << "from task time the close goes through";
    EXPECT_EQ(inside.tries, 1);
    EXPECT_EQ(inside.result, c.expected);
    g_close = nullptr;
  }
}

// SDL's ALSA driver starts with no card at all; with no card and no sound
// server below it none opens, and no card is counted: the reason is SDL's.
TEST_F(Wave, TheSoundCardCountsOnlyWhenOneOpens) {
  std::string dir = testing::TempDir() + "wave_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string nowhere = dir + "/none";  // never made
  const char* names[] = {"SDL_AUDIODRIVER", "PULSE_SERVER", "XDG_RUNTIME_DIR", "HOME"};
  const std::string values[] = {"alsa", "unix:" + nowhere, nowhere, nowhere};
  std::vector<std::pair<std::string, std::string>> saved;
  for (size_t i = 0; i < std::size(names); ++i) {
    if (const char* v = std::getenv(names[i])) saved.emplace_back(names[i], v);
    ::setenv(names[i], values[i].c_str(), 1);
  }
  w31::mm::WaveDriverConfig sdl;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(sdl));
  const uint16_t n = waveOutGetNumDevs();
  const std::string why = w31::mm::LastWaveError();
  const MMRESULT opened = Open();
  if (opened == MMSYSERR_NOERROR) waveOutClose(hwo);
  for (const char* name : names) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  ::rmdir(dir.c_str());
  if (n == 1 && opened == MMSYSERR_NOERROR) GTEST_SKIP() << "SDL's ALSA driver opens a card here";
  EXPECT_EQ(n, 0) << "counted, yet the open says: " << w31::mm::LastWaveError();
  EXPECT_NE(why.find("no sound card opens (SDL's alsa driver: "), std::string::npos) << why;
  EXPECT_NE(opened, MMSYSERR_NOERROR);
}

TEST_F(Wave, ABlockOutsideItsSegmentIsRefused) {
  ASSERT_EQ(Open(), MMSYSERR_NOERROR);
  hdr[0]->dwBufferLength = 4000;  // past the 4096 bytes from offset 1000
  EXPECT_EQ(waveOutPrepareHeader(hwo, H(0), 32), MMSYSERR_INVALPARAM);
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
}

// The file device plays on a thread of its own; the callback still runs on
// the thread that opened the device.
TEST_F(Wave, TheFileDevicesCallbacksInterruptTheOpeningThread) {
  const std::string path = testing::TempDir() + "wave_test_" + std::to_string(::getpid()) + ".wav";
  w31::mm::WaveDriverConfig file;
  file.driver = "wavfile";
  file.wavfile.path = path;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(file));
  ASSERT_EQ(Open(11025), MMSYSERR_NOERROR);
  for (int b = 0; b < 2; ++b) {
    ASSERT_EQ(waveOutPrepareHeader(hwo, H(b), 32), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(hwo, H(b), 32), MMSYSERR_NOERROR);
  }
  for (int i = 0; i < 500 && seen.headers.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(seen.headers.size(), 2u);
  EXPECT_EQ(seen.thread, static_cast<pid_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t head[44];
  ASSERT_EQ(std::fread(head, 1, 44, f), 44u);
  std::fclose(f);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "RIFF");
  EXPECT_EQ(head[40] | head[41] << 8, 200) << "two blocks of 100 bytes";
  EXPECT_EQ(head[24] | head[25] << 8, 11025) << "at the open's rate";
  EXPECT_EQ(head[34], 8);
}

// With no room to queue a signal (ulimit -i 0) the device is refused at the
// open, before it makes anything; and a completion that cannot be signalled
// later is said through WaveDeviceError (its WOM_DONE waits for a reset).
TEST_F(Wave, NoRoomForASignalIsSaidAtTheOpenAndForALostCompletion) {
  std::string dir = testing::TempDir() + "wave_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/out.wav";
  w31::mm::WaveDriverConfig file;
  file.driver = "wavfile";
  file.wavfile.path = path;
  ASSERT_TRUE(w31::mm::SelectWaveDriver(file));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;

  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  const MMRESULT refused = Open(11025);
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);
  EXPECT_EQ(refused, MMSYSERR_NOMEM);
  EXPECT_NE(w31::mm::LastWaveError().find("ulimit -i"), std::string::npos) << w31::mm::LastWaveError();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "nothing made before the refusal";

  ASSERT_EQ(Open(11025), MMSYSERR_NOERROR);
  for (int b = 0; b < 2; ++b) ASSERT_EQ(waveOutPrepareHeader(hwo, H(b), 32), MMSYSERR_NOERROR);
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  for (int b = 0; b < 2; ++b) ASSERT_EQ(waveOutWrite(hwo, H(b), 32), MMSYSERR_NOERROR);
  std::string error;
  for (int i = 0; i < 500 && error.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    error = w31::mm::WaveDeviceError(hwo);
  }
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);
  EXPECT_NE(error.find("a played block could not be handed back"), std::string::npos) << error;
  EXPECT_NE(error.find("ulimit -i"), std::string::npos) << error;
  EXPECT_TRUE(seen.headers.empty());
  EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING) << "the blocks are still the device's";
  EXPECT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
  EXPECT_EQ(seen.headers.size(), 2u) << "a reset hands every block back";
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  EXPECT_NE(w31::mm::LastWaveError().find("could not be handed back"), std::string::npos);
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
