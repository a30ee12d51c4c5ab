// waveprm: the mixer record shared by a host and TWINMIX. A C header (C11),
// and C++ (C++17 and later): in C the record's pointers are SEGPTR values, in
// C++ the platform's FarPtr<T>, the same four bytes at the same offsets.
//
// TWINMIX keeps a wave-output device supplied with sound. It mixes two looping
// channels of 8-bit unsigned samples (128 is silence), each mapped through its
// own 256-entry volume table, into the record's output blocks, inside the
// device's completion callback. The host owns the record and everything it
// points to; the library only reads and updates it.
//
// A host, in outline (examples/twinmix-host is a complete one, in C):
//
//     HINSTANCE lib = LoadLibrary("TWINMIX");
//     uintptr_t cb = (uintptr_t)GetProcAddress(lib, MAKEINTRESOURCE(TWINMIX_ORD_MIXERCALLBACK));
//     HGLOBAL h = GlobalAlloc(GHND, sizeof(MixerInfoStruct));
//     MixerInfoPtr info = GlobalLock(h);
//     MixerInfoStruct* m = (MixerInfoStruct*)w31_ResolveFar(info, sizeof *m);
//     ... fill the channels, volume tables, audioblklen and both wavehdr;
//     the record's own fields by their far pointers, MixerFieldPtr(info, ...) ...
//     MixerFillSilence(m);   // see below
//     waveOutOpen(&m->hwaveout, WAVE_MAPPER, &fmt.wf, cb, info, CALLBACK_FUNCTION);
//     waveOutPrepareHeader + waveOutWrite for wavehdr[0] and wavehdr[1], once;
//     ... the callback refills and re-queues every block from now on ...
//     MixerHandOver(m, 1, buf, len, buf);   // another sound on channel 1
//     MixerStop(m);  waveOutReset(m->hwaveout);  then unprepare both headers, close.
//
// Fill both output blocks with silence before the first queue: the device
// plays them as they are before the callback ever mixes, and GHND zeroes the
// record. 0 is full-scale negative: two unfilled blocks of 1,102 bytes (50 ms
// at 22,050 Hz) play 2,204 samples of it, a loud click at the start.
//
// While the device is open the host's thread takes a real-time signal for
// every block played: sleep, usleep, nanosleep, poll and select there return
// early with EINTR. Sleep with w31_Sleep or w31::Sleep (w31/interrupt.h says which calls
// are cut short and what to do).
//
// Every pointer field is a 32-bit far pointer of the platform's segmented
// memory. Invariants the host keeps whenever it writes the record:
// - chanNbuf and chanNptr carry the same selector; chanNbuflen >= 1; the
//   buffer lies inside its segment (offset + length <= 65536); the read
//   position lies inside the buffer.
// - chan0volptr and chan1volptr carry the same selector; each table has 256
//   bytes inside that segment. Entry s replaces input sample s.
// - 1 <= audioblklen <= 3675 for the record's own blocks, and each queued
//   header's dwBufferLength equals audioblklen.
// - The record, buffers and tables stay valid until the device is closed.
//
// The access rules, once the device is open. The callback runs on the host's
// thread between two of its instructions, at any instruction; the host cannot
// run while it does. So each field the two share is read or written by the
// host in one access the compiler neither drops nor moves (MixerLoad and
// MixerStore below), and:
// - Switching a channel to other samples while playing (hand-over): with
//   chanNupdate 0, fill nxtchanNbuflen, nxtchanNbuf, nxtchanNptr; then, last,
//   set chanNupdate nonzero, after a signal fence; leave the pending fields
//   alone until chanNupdate is 0 again. The next completion installs them
//   before it mixes. MixerHandOver does all of it.
// - The fields the callback writes (chanNptr, curblockptr, intflag, the
//   headers' dwFlags, chanNupdate back to 0) are read with MixerLoad:
//   MixerReadPosition, MixerHandOverPending, MixerBlockBack.
// - Setting done nonzero stops the cycle (MixerStop): every later callback
//   returns at once, and blocks come back with WHDR_DONE set and stay back.
// - Other fields the callback reads (the volume tables, audioblklen) change
//   only with interrupts held off (w31_irq_Disable ... w31_irq_Restore, or
//   w31::irq::Disable in C++), so that no block is
//   mixed from a half-written set.
//
// A record that breaks the invariants is checked once per block: when the
// output block is addressable but a channel or volume table is not, the block
// is filled with silence and the read positions stay; when the output block
// is not addressable (or audioblklen is 0) nothing is written.
//
// The mixer's kernel is the fastest this processor runs, chosen when TWINMIX
// is loaded. The environment variable TWINMIX_KERNEL names another, for
// comparing them: scalar, sse4.1 (or sse41), avx2, avx512vbmi on x86-64;
// scalar, neon on AArch64. Every kernel gives the same bytes. An unknown
// name, or one this processor cannot run, is one line on standard error,
// and the fastest kernel is used.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "w31/kernel.h"
#include "w31/mmsystem.h"

#ifdef __cplusplus
#include <cstring>
#endif

#define AUDIOBLKSIZE 3675

#pragma pack(push, 1)
typedef struct tagMixerInfo {
  uint32_t chan0buflen;             // 0: length of channel 0's buffer
  uint32_t chan1buflen;             // 4
  uint32_t audioblklen;             // 8: bytes mixed into every block
  W31_FAR(uint8_t) chan0buf;        // 12: channel 0's buffer (offset half used)
  W31_FAR(uint8_t) chan1buf;        // 16
  W31_FAR(uint8_t) chan0ptr;        // 20: channel 0's read position
  W31_FAR(uint8_t) chan1ptr;        // 24
  W31_FAR(uint8_t) curblockptr;     // 28: the block being mixed
  W31_FAR(uint8_t) voltblptr;       // 32: the host's volume-table memory
  W31_FAR(uint8_t) chan0volptr;     // 36: channel 0's volume table
  W31_FAR(uint8_t) chan1volptr;     // 40: channel 1's, in chan0volptr's segment
  uint16_t chan0vol;                // 44: the host's own volume values
  uint16_t chan1vol;                // 46
  W31_FAR(WAVEHDR) hdrlistptr;      // 48: the host's own
  int16_t done;                     // 52: nonzero: the callback does nothing
  int16_t intflag;                  // 54: set to 1 after every mixed block
  int16_t running;                  // 56: the host's own
  uint32_t nxtchan0buflen;          // 58: pending hand-over for channel 0
  W31_FAR(uint8_t) nxtchan0buf;     // 62
  W31_FAR(uint8_t) nxtchan0ptr;     // 66
  uint16_t chan0update;             // 70: nonzero: hand-over pending
  uint32_t nxtchan1buflen;          // 72: pending hand-over for channel 1
  W31_FAR(uint8_t) nxtchan1buf;     // 76
  W31_FAR(uint8_t) nxtchan1ptr;     // 80
  uint16_t chan1update;             // 84
  uint8_t nullbuf;                  // 86: a one-byte channel buffer
  uint8_t gap;                      // 87: puts wavehdr on an even offset
  WAVEHDR wavehdr[2];               // 88, 120
  uint8_t audblk[2][AUDIOBLKSIZE];  // 152, 3827
  HWAVEOUT hwaveout;                // 7502: the device opened with this record
  HGLOBAL hinfo;                    // 7504: the host's own
  HGLOBAL hvoltbl;                  // 7506: the host's own
} MixerInfoStruct;
#pragma pack(pop)

// The record's far pointer (its SEGPTR; FarPtr<MixerInfoStruct> in C++).
#ifdef __cplusplus
typedef FarPtr<MixerInfoStruct> MixerInfoPtr;
#else
typedef SEGPTR MixerInfoPtr;
#endif

// The block mixer's view of the first 48 bytes: the same fields at the same
// offsets, pointers as plain 32-bit words.
#pragma pack(push, 1)
typedef struct {
  uint32_t chan0buflen;
  uint32_t chan1buflen;
  uint32_t audioblklen;
  uint32_t chan0buf;
  uint32_t chan1buf;
  uint32_t chan0ptr;
  uint32_t chan1ptr;
  uint32_t curblockptr;
  uint32_t voltblptr;
  uint32_t chan0volptr;
  uint32_t chan1volptr;
  uint16_t chan0vol;
  uint16_t chan1vol;
} MIXERINFO;
#pragma pack(pop)

// The record's layout is fixed: TWINMIX reads it at these offsets.
#define W31_MIXER_AT(field, at) W31_STATIC_ASSERT(offsetof(MixerInfoStruct, field) == at, #field " at " #at)
W31_STATIC_ASSERT(sizeof(MixerInfoStruct) == 7508, "the record is 7508 bytes");
W31_STATIC_ASSERT(sizeof(MIXERINFO) == 48, "the mixer's view is 48 bytes");
W31_MIXER_AT(chan0buflen, 0);
W31_MIXER_AT(chan1buflen, 4);
W31_MIXER_AT(audioblklen, 8);
W31_MIXER_AT(chan0buf, 12);
W31_MIXER_AT(chan1buf, 16);
W31_MIXER_AT(chan0ptr, 20);
W31_MIXER_AT(chan1ptr, 24);
W31_MIXER_AT(curblockptr, 28);
W31_MIXER_AT(voltblptr, 32);
W31_MIXER_AT(chan0volptr, 36);
W31_MIXER_AT(chan1volptr, 40);
W31_MIXER_AT(chan0vol, 44);
W31_MIXER_AT(chan1vol, 46);
W31_MIXER_AT(hdrlistptr, 48);
W31_MIXER_AT(done, 52);
W31_MIXER_AT(intflag, 54);
W31_MIXER_AT(running, 56);
W31_MIXER_AT(nxtchan0buflen, 58);
W31_MIXER_AT(nxtchan0buf, 62);
W31_MIXER_AT(nxtchan0ptr, 66);
W31_MIXER_AT(chan0update, 70);
W31_MIXER_AT(nxtchan1buflen, 72);
W31_MIXER_AT(nxtchan1buf, 76);
W31_MIXER_AT(nxtchan1ptr, 80);
W31_MIXER_AT(chan1update, 84);
W31_MIXER_AT(nullbuf, 86);
W31_MIXER_AT(gap, 87);
W31_MIXER_AT(wavehdr, 88);
W31_MIXER_AT(wavehdr[1], 120);
W31_MIXER_AT(audblk, 152);
W31_MIXER_AT(audblk[1], 3827);
W31_MIXER_AT(hwaveout, 7502);
W31_MIXER_AT(hinfo, 7504);
W31_MIXER_AT(hvoltbl, 7506);
#define W31_MIXER_VIEW(field) \
  W31_STATIC_ASSERT(offsetof(MIXERINFO, field) == offsetof(MixerInfoStruct, field), "the view's " #field)
W31_MIXER_VIEW(chan0buflen);
W31_MIXER_VIEW(audioblklen);
W31_MIXER_VIEW(chan0buf);
W31_MIXER_VIEW(chan1buf);
W31_MIXER_VIEW(chan0ptr);
W31_MIXER_VIEW(chan1ptr);
W31_MIXER_VIEW(curblockptr);
W31_MIXER_VIEW(voltblptr);
W31_MIXER_VIEW(chan0volptr);
W31_MIXER_VIEW(chan1volptr);
W31_MIXER_VIEW(chan0vol);
W31_MIXER_VIEW(chan1vol);
#undef W31_MIXER_AT
#undef W31_MIXER_VIEW

// ---------------------------------------------------------------- access

// The far pointer of a field of the record at info (its offset added to
// info's): what the record's self-pointers hold, such as chan0buf pointing
// at nullbuf, or a wave header's lpData at one of audblk.
#define MixerFieldPtr(info, field) ((SEGPTR)(w31_MixerRaw(info) + offsetof(MixerInfoStruct, field)))
#ifdef __cplusplus
inline SEGPTR w31_MixerRaw(SEGPTR info) { return info; }
inline SEGPTR w31_MixerRaw(FarPtr<MixerInfoStruct> info) { return info.raw; }
#else
#define w31_MixerRaw(info) ((SEGPTR)(info))
#endif

// One field of the record, at its offset, read or written in one access the
// compiler neither drops, merges nor moves (fields lie at any offset:
// nxtchan0buflen at 58): U16 for a uint16_t, I16 for an int16_t, U32 for a
// uint32_t (a far pointer as its SEGPTR value).
#define W31_MIXER_ACCESS(Name, T)                                                             \
  struct __attribute__((packed, may_alias)) w31_MixerCell##Name {                             \
    T value;                                                                                  \
  };                                                                                          \
  W31_INLINE T MixerLoad##Name(const MixerInfoStruct* m, size_t offset) {                     \
    return ((const volatile struct w31_MixerCell##Name*)((const uint8_t*)m + offset))->value; \
  }                                                                                           \
  W31_INLINE void MixerStore##Name(MixerInfoStruct* m, size_t offset, T value) {              \
    ((volatile struct w31_MixerCell##Name*)((uint8_t*)m + offset))->value = value;            \
  }
W31_MIXER_ACCESS(U16, uint16_t)
W31_MIXER_ACCESS(I16, int16_t)
W31_MIXER_ACCESS(U32, uint32_t)
#undef W31_MIXER_ACCESS

// Both output blocks filled with silence (128), before they are first
// queued.
W31_INLINE void MixerFillSilence(MixerInfoStruct* m) { memset(m->audblk, 128, sizeof m->audblk); }

// True while a hand-over of channel ch (0 or 1) waits for the next block.
W31_INLINE bool MixerHandOverPending(const MixerInfoStruct* m, int ch) {
  return MixerLoadU16(m, ch ? offsetof(MixerInfoStruct, chan1update) : offsetof(MixerInfoStruct, chan0update)) != 0;
}

// Hands channel ch over to the len bytes at buf, to be read from ptr on
// (inside the buffer, same selector): the pending fields first, the flag
// last. False, and nothing written, while an earlier hand-over of the
// channel is pending.
W31_INLINE bool MixerHandOver(MixerInfoStruct* m, int ch, SEGPTR buf, uint32_t len, SEGPTR ptr) {
  if (MixerHandOverPending(m, ch)) return false;
  MixerStoreU32(m, ch ? offsetof(MixerInfoStruct, nxtchan1buflen) : offsetof(MixerInfoStruct, nxtchan0buflen), len);
  MixerStoreU32(m, ch ? offsetof(MixerInfoStruct, nxtchan1buf) : offsetof(MixerInfoStruct, nxtchan0buf), buf);
  MixerStoreU32(m, ch ? offsetof(MixerInfoStruct, nxtchan1ptr) : offsetof(MixerInfoStruct, nxtchan0ptr), ptr);
  __atomic_signal_fence(__ATOMIC_RELEASE);  // the flag is set last
  MixerStoreU16(m, ch ? offsetof(MixerInfoStruct, chan1update) : offsetof(MixerInfoStruct, chan0update), 1);
  return true;
}

// Channel ch's read position: where the last mixed block ended.
W31_INLINE SEGPTR MixerReadPositionRaw(const MixerInfoStruct* m, int ch) {
  return MixerLoadU32(m, ch ? offsetof(MixerInfoStruct, chan1ptr) : offsetof(MixerInfoStruct, chan0ptr));
}

// Sets done: no block is mixed or queued again after this returns.
W31_INLINE void MixerStop(MixerInfoStruct* m) {
  MixerStoreI16(m, offsetof(MixerInfoStruct, done), 1);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// True when output block b (0 or 1) is not queued on the device.
W31_INLINE bool MixerBlockBack(const MixerInfoStruct* m, int b) {
  const size_t flags = offsetof(MixerInfoStruct, wavehdr) + (size_t)b * sizeof(WAVEHDR) + offsetof(WAVEHDR, dwFlags);
  return (MixerLoadU32(m, flags) & WHDR_INQUEUE) == 0;
}

// The ordinals of TWINMIX's exports, for GetProcAddress(lib, MAKEINTRESOURCE(n)).
#define TWINMIX_ORD_WEP 1
#define TWINMIX_ORD_MIXERCALLBACK 2
#define TWINMIX_ORD_LIBMAIN 3

// Exports of TWINMIX, by name and ordinal, with C names.
W31_BEGIN_C
// 1: the unload entry; releases the sum table. Returns 1. Run by the layer
// when the library is unloaded. Not at interrupt time.
int16_t WEP(int16_t nParameter);
// 2: the wave device's callback: refills and re-queues each block handed
// back (WOM_DONE); other messages, and every one once done is set, do
// nothing. dwInstance is the record's far pointer (one not addressable is a
// protection fault). A re-queue the device refuses (waveOutWrite's codes)
// leaves that block back: MixerBlockBack shows it. The device calls it at
// interrupt time; a host never calls it itself.
void MIXERCALLBACK(HWAVEOUT hWave, uint16_t uMsg, uint32_t dwInstance, uint32_t dwParam1, uint32_t dwParam2);
// 3: the load entry; builds the sum table. Returns 1. Run by the layer when
// the library is loaded. Not at interrupt time.
int16_t LIBMAIN(uint16_t hInstance, int16_t wDataSeg, int16_t wHeapSize, LPSTR lpCmdLine);
W31_END_C

#ifdef __cplusplus

// The same access for C++: T is uint16_t, int16_t or uint32_t.
template <typename T>
inline T MixerLoad(const MixerInfoStruct* m, size_t offset) {
  struct __attribute__((packed, may_alias)) Cell {
    T value;
  };
  return reinterpret_cast<const volatile Cell*>(reinterpret_cast<const uint8_t*>(m) + offset)->value;
}
template <typename T>
inline void MixerStore(MixerInfoStruct* m, size_t offset, T value) {
  struct __attribute__((packed, may_alias)) Cell {
    T value;
  };
  reinterpret_cast<volatile Cell*>(reinterpret_cast<uint8_t*>(m) + offset)->value = value;
}

inline bool MixerHandOver(MixerInfoStruct* m, int ch, FarPtr<uint8_t> buf, uint32_t len, FarPtr<uint8_t> ptr) {
  return MixerHandOver(m, ch, buf.raw, len, ptr.raw);
}
inline FarPtr<uint8_t> MixerReadPosition(const MixerInfoStruct* m, int ch) {
  return FarPtr<uint8_t>(MixerReadPositionRaw(m, ch));
}

#endif  // __cplusplus
