// MMSYSTEM: wave output (and, with the profiler, the multimedia timer).
//
// Wave output. A device opened with CALLBACK_FUNCTION calls its callback at
// interrupt time on the thread that opened it (see kernel/interrupt.h): WOM_OPEN
// from inside waveOutOpen, WOM_DONE each time a queued block has been played,
// WOM_CLOSE from inside waveOutClose. waveOutWrite may be called from inside
// the callback; it is async-signal-safe.
//
//     HWAVEOUT hwo;
//     PCMWAVEFORMAT fmt = Pcm8Mono(22050);
//     waveOutOpen(&hwo, WAVE_MAPPER, &fmt.wf, (uintptr_t)&MyCallback, instance, CALLBACK_FUNCTION);
//     waveOutPrepareHeader(hwo, hdr, sizeof(WAVEHDR));
//     waveOutWrite(hwo, hdr, sizeof(WAVEHDR));
//     ...
//     waveOutReset(hwo);   // every queued block comes back with WOM_DONE
//     waveOutUnprepareHeader(hwo, hdr, sizeof(WAVEHDR));
//     waveOutClose(hwo);
//
// Which device plays is chosen at run time (SelectWaveDriver below): the sound
// card through SDL2, a WAV file, or the simulated device of the tests.
//
// Each call ends its comment with whether it may be called at interrupt time
// (from inside a wave or timer callback).
//
// While a device opened with a callback or a timer event is live, its thread
// takes real-time signals: sleep, usleep, nanosleep, poll and select there
// return early with EINTR. Sleep with w31::Sleep (kernel/interrupt.h, which
// says which calls are cut short and what to do).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel.h"

#pragma GCC visibility push(default)

using MMRESULT = uint16_t;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

inline constexpr uint16_t WOM_OPEN = 0x3BB;
inline constexpr uint16_t WOM_CLOSE = 0x3BC;
inline constexpr uint16_t WOM_DONE = 0x3BD;

inline constexpr uint32_t WHDR_DONE = 0x01;
inline constexpr uint32_t WHDR_PREPARED = 0x02;
inline constexpr uint32_t WHDR_BEGINLOOP = 0x04;
inline constexpr uint32_t WHDR_ENDLOOP = 0x08;
inline constexpr uint32_t WHDR_INQUEUE = 0x10;

inline constexpr uint32_t CALLBACK_NULL = 0x00000000;
inline constexpr uint32_t CALLBACK_FUNCTION = 0x00030000;
inline constexpr uint32_t CALLBACK_TYPEMASK = 0x00070000;
inline constexpr uint32_t WAVE_FORMAT_QUERY = 0x0001;

inline constexpr uint16_t WAVE_MAPPER = 0xFFFF;
inline constexpr uint16_t WAVE_FORMAT_PCM = 1;

// The wave header: 32 bytes, every field 32 bits, passed by far pointer.
struct WAVEHDR {
  FarPtr<uint8_t> lpData;    // 0: the block's samples
  uint32_t dwBufferLength;   // 4
  uint32_t dwBytesRecorded;  // 8
  uint32_t dwUser;           // 12
  uint32_t dwFlags;          // 16
  uint32_t dwLoops;          // 20
  FarPtr<WAVEHDR> lpNext;    // 24
  uint32_t reserved;         // 28
};
static_assert(sizeof(WAVEHDR) == 32);
using LPWAVEHDR = FarPtr<WAVEHDR>;

#pragma pack(push, 1)
struct WAVEFORMAT {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
};
struct PCMWAVEFORMAT {
  WAVEFORMAT wf;
  uint16_t wBitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMAT) == 14 && sizeof(PCMWAVEFORMAT) == 16);

// The one format the devices play: PCM, 8-bit unsigned, mono.
constexpr PCMWAVEFORMAT Pcm8Mono(uint32_t rate) {
  return PCMWAVEFORMAT{{WAVE_FORMAT_PCM, 1, rate, rate, 1}, 8};
}

// The callback of a device opened with CALLBACK_FUNCTION.
using WAVEOUTPROC = void (*)(HWAVEOUT hWave, uint16_t uMsg, uint32_t dwInstance, uint32_t dwParam1, uint32_t dwParam2);

// 1 when the chosen device can play here, else 0. Interrupt time: no.
uint16_t waveOutGetNumDevs();
// fmt must be PCM, 8-bit, mono (else WAVERR_BADFORMAT); dwCallback is a
// WAVEOUTPROC with CALLBACK_FUNCTION. Interrupt time: no.
MMRESULT waveOutOpen(HWAVEOUT* phwo, uint16_t uDeviceID, const WAVEFORMAT* fmt, uintptr_t dwCallback,
                     uint32_t dwInstance, uint32_t fdwOpen);
// Marks a header ready for waveOutWrite (MMSYSERR_NOMEM when it cannot be),
// and back. Interrupt time: no.
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
// Queues a prepared block behind those already queued. Interrupt time: yes
// (lock-free: the callback re-queues its block with it).
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
// Hands every queued block back with WOM_DONE before it returns. Interrupt
// time: no.
MMRESULT waveOutReset(HWAVEOUT hwo);
// WAVERR_STILLPLAYING while blocks are out, and from inside a callback (the
// device's own WOM_DONE included), where it closes and frees nothing.
// Interrupt time: no.
MMRESULT waveOutClose(HWAVEOUT hwo);

namespace w31::mm {

// Which device waveOutOpen opens, and each driver's own settings (a driver
// reads its group only):
//
//     w31::mm::WaveDriverConfig config;           // the sound card by default
//     config.driver = "wavfile";
//     config.wavfile.path = "mix.wav";
//     config.wavfile.limit = 22050;               // one second at 22050 Hz
//     w31::mm::SelectWaveDriver(config);
struct WaveDriverConfig {
  // "sdl" (the sound card, the default), "wavfile" (a WAV file of 8-bit mono
  // at the open's rate), "sim" (the tests' device); empty: the first available.
  std::string driver = "sdl";
  struct Sdl {
    std::string device;  // the card by name (see WaveDeviceNames); empty for the default
  } sdl;
  struct WavFile {
    // The file to write: created or cut to nothing when it is a regular file;
    // written through when it is a symbolic link, a FIFO or a device (never
    // unlinked or replaced); "-" for standard output.
    std::string path;
    bool realtime = false;  // paced like a card; otherwise as fast as the callback cycle allows
    // Data bytes the file holds at most: what is played past it is played
    // unheard, so a host that stops late still leaves exactly limit bytes.
    uint64_t limit = UINT64_MAX;
  } wavfile;
};
// An empty name takes the first available driver. Returns false for an
// unknown driver name. Interrupt time: no.
bool SelectWaveDriver(const WaveDriverConfig& config);
// Why the last waveOutOpen failed, or waveOutGetNumDevs counted none, in
// words ("no audio device: ..."). Interrupt time: no.
std::string LastWaveError();
// The names of the cards the sdl driver can open.
std::vector<std::string> WaveDeviceNames();
// Why an open device stopped delivering its bytes (a failed write; a sound
// card gone, or taking no samples for a second while the owner looks here),
// or empty. A card takes no bytes from then on: its played count stays where
// the sound stopped. A played block whose completion could not be signalled to the owner's
// thread (no room to queue a signal, ulimit -i) is said here too, and never
// retried: its WOM_DONE does not come, so an owner waiting for it must look
// here. waveOutOpen refuses (MMSYSERR_NOMEM, LastWaveError says why) when no
// signal can be queued at the open.
std::string WaveDeviceError(HWAVEOUT hwo);

// What a device has done so far.
struct WaveStats {
  uint64_t blocksPlayed = 0;
  uint64_t bytesPlayed = 0;
  // Times the device asked for samples we did not have ready while a block
  // was owed (the owner was late with it, or the card ran dry while the
  // program was stopped): each a gap of silence in the sound.
  uint64_t underruns = 0;
};
// Interrupt time: no.
WaveStats GetWaveStats(HWAVEOUT hwo);

// For the file device in its fast mode, which otherwise runs far ahead of a
// host acting on played time: the device plays no byte past atByte (it stops
// inside a block, as a card's position passes a point) until the hold is
// moved (UINT64_MAX releases it).
// Other devices keep their own pace and ignore it. Interrupt time: no.
void HoldWaveDevice(HWAVEOUT hwo, uint64_t atByte);
// The host's wait while a device plays: sleeps ms (interrupts do not cut it
// short). The file device in its fast mode instead plays its next block here,
// on the caller's thread, with its completion at interrupt time, and returns:
// a host that waits in a loop runs once between two blocks. Standing at its
// hold, it plays nothing and delivers the completions of what it has played
// (a completion may still be on its way as an interrupt): a host that acts
// there after this wait sees the record as the hold left it, on any
// processor and load.
void WaitWaveDevice(HWAVEOUT hwo, uint32_t ms);

}  // namespace w31::mm

// ---------------------------------------------------------------- timer
// timeSetEvent's callback runs at interrupt time on the thread that called
// timeSetEvent, once a period, never twice at once: a tick that comes while
// the callback still runs is dropped, and a late tick runs it for at most
// four periods back to back, the rest dropped (w31::irq::kMaxCatchUp in
// kernel/interrupt.h). After timeKillEvent returns it never runs again for
// that id.
// None of the timer calls may be made at interrupt time (they take the
// timer's lock); the callback itself runs there.

inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;
inline constexpr MMRESULT TIMERR_STRUCT = 129;
inline constexpr uint16_t TIME_ONESHOT = 0;
inline constexpr uint16_t TIME_PERIODIC = 1;

struct TIMECAPS {
  uint16_t wPeriodMin;
  uint16_t wPeriodMax;
};
static_assert(sizeof(TIMECAPS) == 4);

using LPTIMECALLBACK = void (*)(uint16_t uID, uint16_t uMsg, uint32_t dwUser, uint32_t dw1, uint32_t dw2);

// A size other than 4 gives TIMERR_NOCANDO. The real timer reports 1 to 65535 ms.
MMRESULT timeGetDevCaps(TIMECAPS* caps, uint16_t cbCaps);
// Counted per period; an end without its begin gives TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(uint16_t uPeriod);
MMRESULT timeEndPeriod(uint16_t uPeriod);
// Returns a nonzero event id, or 0 when no event could be made.
uint16_t timeSetEvent(uint16_t uDelay, uint16_t uResolution, LPTIMECALLBACK callback, uint32_t dwUser,
                      uint16_t fuEvent);
MMRESULT timeKillEvent(uint16_t id);

namespace w31::mm {
// "posix" (the real timer, the default) or "sim" (the tests' timer); an
// empty name takes the first available. Interrupt time: no.
bool SelectTimerDriver(const std::string& name);
// Why the last timeSetEvent gave no timer, in words ("cannot make the timer:
// no room to queue a signal (the queued-signal limit, ulimit -i, is spent)"),
// or empty when it gave one. Interrupt time: no.
std::string LastTimerError();
}  // namespace w31::mm

// ---------------------------------------------------------------- mmio
// Buffered file input. A bare name is looked up in the current directory,
// then the program's own directory, then the installed data directory (and
// ../share/w31 beside the program), matching letters without regard to case
// as the old file system did. None of the mmio calls may be made at
// interrupt time.

using HMMIO = uint16_t;
inline constexpr uint32_t MMIO_READ = 0x00000000;
inline constexpr int16_t SEEK_SET_ = 0;
inline constexpr int16_t SEEK_CUR_ = 1;
inline constexpr int16_t SEEK_END_ = 2;

// 0 when the file is not found or cannot be opened.
HMMIO mmioOpen(const char* name, void* info, uint32_t flags);
// Bytes read (0 at the end), or -1.
int32_t mmioRead(HMMIO h, void* buffer, int32_t count);
int32_t mmioRead(HMMIO h, FarPtr<uint8_t> huge, int32_t count);
// The new position from the start, or -1.
int32_t mmioSeek(HMMIO h, int32_t offset, int16_t origin);
uint16_t mmioClose(HMMIO h, uint16_t flags);

namespace w31::mm {
// Where a bare name would be found, or empty.
std::string FindDataFile(const std::string& name);
// The directories searched, in order ("" is the current one); an empty list
// restores the standard search above.
void SetSearchDirectories(const std::vector<std::string>& dirs);
}  // namespace w31::mm

#pragma GCC visibility pop
