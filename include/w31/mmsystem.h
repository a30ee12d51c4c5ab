// MMSYSTEM: wave output (and, with the profiler, the multimedia timer).
//
// Wave output. A device opened with CALLBACK_FUNCTION calls its callback at
// interrupt time on the thread that opened it (see w31/interrupt.h): WOM_OPEN
// from inside waveOutOpen, WOM_DONE each time a queued block has been played,
// WOM_CLOSE from inside waveOutClose. waveOutWrite may be called from inside
// the callback; it is async-signal-safe.
//
//     HWAVEOUT hwo;
//     PCMWAVEFORMAT fmt = Pcm8Mono(22050);
//     waveOutOpen(&hwo, WAVE_MAPPER, &fmt.wf, (uintptr_t)&MyCallback, instance, CALLBACK_FUNCTION);
//     // hdr: the SEGPTR of a WAVEHDR in the layer's memory (GlobalLock)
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
// return early with EINTR. Sleep with w31_Sleep (w31::Sleep in C++; w31/interrupt.h, which
// says which calls are cut short and what to do).
#pragma once

#include "w31/kernel.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#pragma GCC visibility push(default)

typedef uint16_t MMRESULT;

#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_NOTENABLED 3
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

#define WOM_OPEN 0x3BB
#define WOM_CLOSE 0x3BC
#define WOM_DONE 0x3BD

#define WHDR_DONE 0x01u
#define WHDR_PREPARED 0x02u
#define WHDR_BEGINLOOP 0x04u
#define WHDR_ENDLOOP 0x08u
#define WHDR_INQUEUE 0x10u

#define CALLBACK_NULL 0x00000000u
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_TYPEMASK 0x00070000u
#define WAVE_FORMAT_QUERY 0x0001u

#define WAVE_MAPPER 0xFFFF
#define WAVE_FORMAT_PCM 1

// The wave header: 32 bytes, every field 32 bits, passed by far pointer.
typedef struct WAVEHDR {
  W31_FAR(uint8_t) lpData;         // 0: the block's samples
  uint32_t dwBufferLength;         // 4
  uint32_t dwBytesRecorded;        // 8
  uint32_t dwUser;                 // 12
  uint32_t dwFlags;                // 16
  uint32_t dwLoops;                // 20
  W31_FAR(struct WAVEHDR) lpNext;  // 24
  uint32_t reserved;               // 28
} WAVEHDR;
W31_STATIC_ASSERT(sizeof(WAVEHDR) == 32, "the wave header is 32 bytes");
W31_STATIC_ASSERT(offsetof(WAVEHDR, dwFlags) == 16 && offsetof(WAVEHDR, lpNext) == 24, "the wave header's fields");
// The far pointer to one, as the calls take it.
typedef SEGPTR LPWAVEHDR;

#pragma pack(push, 1)
typedef struct WAVEFORMAT {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
} WAVEFORMAT;
typedef struct PCMWAVEFORMAT {
  WAVEFORMAT wf;
  uint16_t wBitsPerSample;
} PCMWAVEFORMAT;
#pragma pack(pop)
W31_STATIC_ASSERT(sizeof(WAVEFORMAT) == 14 && sizeof(PCMWAVEFORMAT) == 16, "the formats' sizes");

// The one format the devices play: PCM, 8-bit unsigned, mono.
W31_CONSTEXPR PCMWAVEFORMAT Pcm8Mono(uint32_t rate) {
  const PCMWAVEFORMAT f = {{WAVE_FORMAT_PCM, 1, rate, rate, 1}, 8};
  return f;
}

// The callback of a device opened with CALLBACK_FUNCTION.
typedef void (*WAVEOUTPROC)(HWAVEOUT hWave, uint16_t uMsg, uint32_t dwInstance, uint32_t dwParam1, uint32_t dwParam2);

// Which device waveOutOpen opens, and each driver's own settings (a driver
// reads its group only). Start from w31_mm_WaveDriverDefaults():
//
//     w31_mm_WaveDriverConfig config = w31_mm_WaveDriverDefaults();  // the sound card
//     config.driver = "wavfile";
//     config.wavfile.path = "mix.wav";
//     config.wavfile.limit = 22050;               // one second at 22050 Hz
//     w31_mm_SelectWaveDriver(&config);
typedef struct w31_mm_WaveDriverConfig {
  // "sdl" (the sound card, the default), "wavfile" (a WAV file of 8-bit mono
  // at the open's rate), "sim" (the tests' device); null or empty: the first
  // available.
  const char* driver;
  struct {
    const char* device;  // the card by name (see WaveDeviceNames); null or empty for the default
  } sdl;
  struct {
    // The file to write: created or cut to nothing when it is a regular file;
    // written through when it is a symbolic link, a FIFO or a device (never
    // unlinked or replaced); "-" for standard output.
    const char* path;
    bool realtime;  // paced like a card; otherwise as fast as the callback cycle allows
    // Data bytes the file holds at most: what is played past it is played
    // unheard, so a host that stops late still leaves exactly limit bytes.
    uint64_t limit;
  } wavfile;
} w31_mm_WaveDriverConfig;

W31_INLINE w31_mm_WaveDriverConfig w31_mm_WaveDriverDefaults(void) {
  w31_mm_WaveDriverConfig c;
  c.driver = "sdl";
  c.sdl.device = "";
  c.wavfile.path = "";
  c.wavfile.realtime = false;
  c.wavfile.limit = UINT64_MAX;
  return c;
}

// What a device has done so far.
typedef struct w31_mm_WaveStats {
  uint64_t blocksPlayed;
  uint64_t bytesPlayed;
  // Times the device asked for samples we did not have ready while a block
  // was owed (the owner was late with it, or the card ran dry while the
  // program was stopped): each a gap of silence in the sound.
  uint64_t underruns;
} w31_mm_WaveStats;
W31_STATIC_ASSERT(sizeof(w31_mm_WaveStats) == 24, "three 64-bit counts");

W31_BEGIN_C

// 1 when the chosen device can play here, else 0 (w31_mm_LastWaveError then
// says why). Interrupt time: no.
uint16_t waveOutGetNumDevs(void);
// Opens the chosen device (there is one: uDeviceID 0 or WAVE_MAPPER) for fmt
// and stores its handle in *phwo. With CALLBACK_FUNCTION, dwCallback is a
// WAVEOUTPROC called with dwInstance (WOM_OPEN before this returns); with
// CALLBACK_NULL nothing is called. WAVE_FORMAT_QUERY in fdwOpen only checks:
// fmt, the flags and the driver, then returns without opening (phwo may be
// null). Returns MMSYSERR_NOERROR, or, checked in this order and with
// nothing opened:
// - MMSYSERR_INVALPARAM: fmt is null;
// - MMSYSERR_BADDEVICEID: uDeviceID is neither 0 nor WAVE_MAPPER;
// - WAVERR_BADFORMAT: fmt is not PCM, 8-bit, mono (nBlockAlign 1) at 1000
//   to 192000 samples a second;
// - MMSYSERR_INVALFLAG: a callback type other than CALLBACK_NULL or
//   CALLBACK_FUNCTION;
// - MMSYSERR_NODRIVER: the chosen driver is not available here;
// - (a query ends here, with MMSYSERR_NOERROR)
// - MMSYSERR_INVALPARAM: phwo is null;
// - MMSYSERR_ALLOCATED: eight devices are open already;
// - MMSYSERR_NOMEM: the thread cannot be sent a signal for the completions
//   (no room to queue one, ulimit -i);
// - MMSYSERR_NOTENABLED: the device would not start (no sound card, a file
//   that cannot be created).
// Every open empties w31_mm_LastWaveError; after MMSYSERR_NODRIVER,
// MMSYSERR_NOMEM or MMSYSERR_NOTENABLED it says why in words. Interrupt
// time: no.
MMRESULT waveOutOpen(HWAVEOUT* phwo, uint16_t uDeviceID, const WAVEFORMAT* fmt, uintptr_t dwCallback,
                     uint32_t dwInstance, uint32_t fdwOpen);
// Marks the header at hdr ready for waveOutWrite (sets WHDR_PREPARED).
// Returns MMSYSERR_NOERROR, or MMSYSERR_INVALHANDLE (hwo is not an open
// device), MMSYSERR_INVALPARAM (cbwh below sizeof(WAVEHDR), or the header or
// its dwBufferLength bytes at lpData not in the layer's memory), with the
// header unchanged. MMSYSERR_NOMEM stands for a header that could not be
// prepared; this layer gives it only where a test asks for that failure.
// Interrupt time: no.
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
// Clears WHDR_PREPARED. Returns MMSYSERR_NOERROR, or MMSYSERR_INVALHANDLE
// (hwo is not an open device), MMSYSERR_INVALPARAM (cbwh below
// sizeof(WAVEHDR), or the header not in the layer's memory),
// WAVERR_STILLPLAYING (the block is queued), with the header unchanged.
// Interrupt time: no.
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
// Queues a prepared block behind those already queued; WHDR_DONE is cleared
// and WHDR_INQUEUE set until it is handed back with WOM_DONE. Returns
// MMSYSERR_NOERROR, or, with nothing queued:
// - MMSYSERR_INVALHANDLE: hwo is not an open device;
// - MMSYSERR_INVALPARAM: cbwh below sizeof(WAVEHDR), or the header or its
//   data not in the layer's memory;
// - WAVERR_UNPREPARED: the header is not prepared;
// - WAVERR_STILLPLAYING: the block is queued already;
// - MMSYSERR_NOMEM: the device's queue holds 64 blocks not yet taken.
// Interrupt time: yes (lock-free: the callback re-queues its block with it).
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR hdr, uint16_t cbwh);
// Hands every queued block back with WOM_DONE before it returns. Returns
// MMSYSERR_NOERROR, or MMSYSERR_INVALHANDLE (hwo is not an open device).
// Interrupt time: no.
MMRESULT waveOutReset(HWAVEOUT hwo);
// Stops and closes the device (WOM_CLOSE before it returns); hwo is invalid
// after. Returns MMSYSERR_NOERROR, or MMSYSERR_INVALHANDLE (hwo is not an
// open device), or WAVERR_STILLPLAYING while blocks are out (waveOutReset
// first), and from inside a callback (the device's own WOM_DONE included) or
// at interrupt time, where it closes and frees nothing. After a close,
// w31_mm_LastWaveError says what the device could not do to its end (a
// failed write, a lost completion), or is empty. Interrupt time: no.
MMRESULT waveOutClose(HWAVEOUT hwo);

// An empty or null driver name takes the first available driver. Returns
// false for an unknown driver name. Interrupt time: no.
bool w31_mm_SelectWaveDriver(const w31_mm_WaveDriverConfig* config);
// Why the last waveOutOpen failed, or waveOutGetNumDevs counted none, in
// words ("no audio device: ..."); a text (kernel.h). Interrupt time: no.
size_t w31_mm_LastWaveError(char* text, size_t size);
// The names of the cards the sdl driver can open, each ended by a NUL, and
// one more NUL after the last. Returns the bytes the whole list takes (1 for
// none); the list is written only when size is at least that (else an empty
// list, when size is not 0). Interrupt time: no.
size_t w31_mm_WaveDeviceNames(char* names, size_t size);
// Why an open device stopped delivering its bytes (a failed write; a sound
// card gone, or taking no samples for a second while the owner looks here),
// or empty; a text (kernel.h). A card takes no bytes from then on: its
// played count stays where the sound stopped. A played block whose
// completion could not be signalled to the owner's thread (no room to queue
// a signal, ulimit -i) is said here too, and never retried: its WOM_DONE
// does not come, so an owner waiting for it must look here. waveOutOpen
// refuses (MMSYSERR_NOMEM, w31_mm_LastWaveError says why) when no signal can
// be queued at the open. Interrupt time: no.
size_t w31_mm_WaveDeviceError(HWAVEOUT hwo, char* text, size_t size);
// What the open device hwo has played; all zero for a handle that is not
// open. Interrupt time: no.
w31_mm_WaveStats w31_mm_GetWaveStats(HWAVEOUT hwo);
// For the file device in its fast mode, which otherwise runs far ahead of a
// host acting on played time: the device plays no byte past atByte (it stops
// inside a block, as a card's position passes a point) until the hold is
// moved (UINT64_MAX releases it).
// Other devices keep their own pace and ignore it, as does a handle that is
// not open. Interrupt time: no.
void w31_mm_HoldWaveDevice(HWAVEOUT hwo, uint64_t atByte);
// The host's wait while a device plays: sleeps ms (interrupts do not cut it
// short). The file device in its fast mode instead plays its next block here,
// on the caller's thread, with its completion at interrupt time, and returns:
// a host that waits in a loop runs once between two blocks. Standing at its
// hold, it plays nothing and delivers the completions of what it has played
// (a completion may still be on its way as an interrupt): a host that acts
// there after this wait sees the record as the hold left it, on any
// processor and load. For a handle that is not open it sleeps ms.
// Interrupt time: no.
void w31_mm_WaitWaveDevice(HWAVEOUT hwo, uint32_t ms);

W31_END_C

// ---------------------------------------------------------------- timer
// timeSetEvent's callback runs at interrupt time on the thread that called
// timeSetEvent, once a period, never twice at once. A thread that could not
// run when a period fell (a busy processor, a long system call) gets every
// period it missed, back to back, as soon as it runs; only a callback slower
// than its period has ticks dropped: a catch-up runs for at most one period
// of the thread's processor time (w31/interrupt.h, Timer ticks). After
// timeKillEvent returns it never runs again for that id.
// None of the timer calls may be made at interrupt time (they take the
// timer's lock); the callback itself runs there.

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
#define TIMERR_STRUCT 129
#define TIME_ONESHOT 0
#define TIME_PERIODIC 1

typedef struct TIMECAPS {
  uint16_t wPeriodMin;
  uint16_t wPeriodMax;
} TIMECAPS;
W31_STATIC_ASSERT(sizeof(TIMECAPS) == 4, "the timer's capabilities are 4 bytes");

typedef void (*LPTIMECALLBACK)(uint16_t uID, uint16_t uMsg, uint32_t dwUser, uint32_t dw1, uint32_t dw2);

W31_BEGIN_C

// Fills *caps with the shortest and longest period the timer can keep (the
// real timer: 1 to 65535 ms). Returns TIMERR_NOERROR, or TIMERR_NOCANDO for a
// null caps or a cbCaps other than sizeof(TIMECAPS), with *caps unchanged
// (TIMERR_STRUCT is never returned).
MMRESULT timeGetDevCaps(TIMECAPS* caps, uint16_t cbCaps);
// Asks for a period of uPeriod ms, counted per period: each begin wants its
// end. timeBeginPeriod returns TIMERR_NOERROR, or TIMERR_NOCANDO for a period
// outside timeGetDevCaps's range; timeEndPeriod returns TIMERR_NOERROR, or
// TIMERR_NOCANDO for a period with no begin left to end.
MMRESULT timeBeginPeriod(uint16_t uPeriod);
MMRESULT timeEndPeriod(uint16_t uPeriod);
// Calls callback(id, 0, dwUser, 0, 0) after uDelay ms, every uDelay ms with
// TIME_PERIODIC, else once (TIME_ONESHOT); uResolution is not used. Returns
// the event's id (1 to 32), or 0 when no event was made, and then
// w31_mm_LastTimerError says why: a null callback, a uDelay of 0, flags
// other than TIME_PERIODIC, all 32 events in use, or the timer could not be
// made (no room to queue a signal, ulimit -i).
uint16_t timeSetEvent(uint16_t uDelay, uint16_t uResolution, LPTIMECALLBACK callback, uint32_t dwUser,
                      uint16_t fuEvent);
// Ends event id: its callback never runs again once this returns. Returns
// TIMERR_NOERROR, or TIMERR_NOCANDO for an id that is not a live event.
MMRESULT timeKillEvent(uint16_t id);

// "posix" (the real timer, the default) or "sim" (the tests' timer); an
// empty or null name takes the first available. Returns false, with the
// choice unchanged, for an unknown name. Interrupt time: no.
bool w31_mm_SelectTimerDriver(const char* name);
// Why the last timeSetEvent gave no timer, in words ("cannot make the timer:
// no room to queue a signal (the queued-signal limit, ulimit -i, is spent)"),
// or empty when it gave one; a text (kernel.h). Interrupt time: no.
size_t w31_mm_LastTimerError(char* text, size_t size);

W31_END_C

// ---------------------------------------------------------------- mmio
// Buffered file input. A bare name is looked up in the current directory,
// then the program's own directory, then the installed data directory (and
// ../share/w31 beside the program), matching letters without regard to case
// as the old file system did. None of the mmio calls may be made at
// interrupt time.

typedef uint16_t HMMIO;
#define MMIO_READ 0x00000000u
#define SEEK_SET_ 0
#define SEEK_CUR_ 1
#define SEEK_END_ 2

W31_BEGIN_C

// Opens the file name (a bare name searched for as above; one with a '/' taken
// as a path) for reading; info is not used. Returns its handle, or 0 when name
// is null, flags is not MMIO_READ, or the file is not found or cannot be
// opened.
HMMIO mmioOpen(const char* name, void* info, uint32_t flags);
// Reads up to count bytes at the position, into the layer's memory at a huge
// pointer, or into the host's own memory, and moves the position past them.
// Returns the bytes read: fewer than count at the end of the file or when the
// system's read fails, 0 at the end. -1, with nothing read, for a handle that
// is not open, a count below 0, or (mmioRead) count bytes at huge not in the
// layer's memory.
int32_t mmioRead(HMMIO h, HPSTR huge, int32_t count);
int32_t w31_mm_mmioReadHost(HMMIO h, void* buffer, int32_t count);
// Moves the position to offset from the start (SEEK_SET_), the position
// (SEEK_CUR_) or the end (SEEK_END_). Returns the new position from the
// start, or -1, with the position unchanged, for a handle that is not open,
// another origin, the file's size unreadable, or a position below 0 or past
// INT32_MAX. A position past the end is kept; a read there returns 0.
int32_t mmioSeek(HMMIO h, int32_t offset, int16_t origin);
// Closes the file; flags is not used. Returns 0, or 1 for a handle that is
// not open.
uint16_t mmioClose(HMMIO h, uint16_t flags);

// Where a bare name would be found (name itself, when it holds a '/' and is a
// file), or empty when it is not found or name is null; a text (kernel.h).
size_t w31_mm_FindDataFile(const char* name, char* path, size_t size);
// The count directories searched, in order ("" is the current one); none
// (count 0) restores the standard search above.
void w31_mm_SetSearchDirectories(const char* const* dirs, size_t count);

W31_END_C

#pragma GCC visibility pop

#ifdef __cplusplus

inline MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, FarPtr<WAVEHDR> hdr, uint16_t cbwh) {
  return waveOutPrepareHeader(hwo, hdr.raw, cbwh);
}
inline MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, FarPtr<WAVEHDR> hdr, uint16_t cbwh) {
  return waveOutUnprepareHeader(hwo, hdr.raw, cbwh);
}
inline MMRESULT waveOutWrite(HWAVEOUT hwo, FarPtr<WAVEHDR> hdr, uint16_t cbwh) {
  return waveOutWrite(hwo, hdr.raw, cbwh);
}
inline int32_t mmioRead(HMMIO h, FarPtr<uint8_t> huge, int32_t count) { return mmioRead(h, huge.raw, count); }
inline int32_t mmioRead(HMMIO h, void* buffer, int32_t count) { return w31_mm_mmioReadHost(h, buffer, count); }

namespace w31::mm {

// The driver's choice with std::string (w31_mm_WaveDriverConfig):
//
//     w31::mm::WaveDriverConfig config;           // the sound card by default
//     config.driver = "wavfile";
//     config.wavfile.path = "mix.wav";
//     w31::mm::SelectWaveDriver(config);
struct WaveDriverConfig {
  std::string driver = "sdl";
  struct Sdl {
    std::string device;
  } sdl;
  struct WavFile {
    std::string path;
    bool realtime = false;
    uint64_t limit = UINT64_MAX;
  } wavfile;
};
inline bool SelectWaveDriver(const WaveDriverConfig& config) {
  w31_mm_WaveDriverConfig c = w31_mm_WaveDriverDefaults();
  c.driver = config.driver.c_str();
  c.sdl.device = config.sdl.device.c_str();
  c.wavfile.path = config.wavfile.path.c_str();
  c.wavfile.realtime = config.wavfile.realtime;
  c.wavfile.limit = config.wavfile.limit;
  return w31_mm_SelectWaveDriver(&c);
}
inline std::string LastWaveError() { return w31::detail::Text(w31_mm_LastWaveError); }
inline std::vector<std::string> WaveDeviceNames() {
  std::string list(w31_mm_WaveDeviceNames(nullptr, 0), '\0');
  for (;;) {
    const size_t n = w31_mm_WaveDeviceNames(list.data(), list.size());
    if (n <= list.size()) break;
    list.assign(n, '\0');
  }
  std::vector<std::string> names;
  for (const char* p = list.c_str(); *p; p += names.back().size() + 1) names.emplace_back(p);
  return names;
}
inline std::string WaveDeviceError(HWAVEOUT hwo) {
  return w31::detail::Text([hwo](char* text, size_t size) { return w31_mm_WaveDeviceError(hwo, text, size); });
}
using WaveStats = ::w31_mm_WaveStats;
inline WaveStats GetWaveStats(HWAVEOUT hwo) { return w31_mm_GetWaveStats(hwo); }
inline void HoldWaveDevice(HWAVEOUT hwo, uint64_t atByte) { w31_mm_HoldWaveDevice(hwo, atByte); }
inline void WaitWaveDevice(HWAVEOUT hwo, uint32_t ms) { w31_mm_WaitWaveDevice(hwo, ms); }

inline bool SelectTimerDriver(const std::string& name) { return w31_mm_SelectTimerDriver(name.c_str()); }
inline std::string LastTimerError() { return w31::detail::Text(w31_mm_LastTimerError); }

inline std::string FindDataFile(const std::string& name) {
  return w31::detail::Text([&name](char* path, size_t size) { return w31_mm_FindDataFile(name.c_str(), path, size); });
}
inline void SetSearchDirectories(const std::vector<std::string>& dirs) {
  std::vector<const char*> list;
  for (const std::string& d : dirs) list.push_back(d.c_str());
  w31_mm_SetSearchDirectories(list.data(), list.size());
}

}  // namespace w31::mm

#endif  // __cplusplus
