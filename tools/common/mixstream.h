// mixstream: a channel of any length, played through its looping buffer.
//
// The mixer loops a channel's buffer, one segment at most. To play a longer
// sound, the host makes that buffer a ring and writes the samples that come
// next behind the read position, after each block (or each frame), before
// the mixer comes round to them. The record keeps its meaning: the channel's
// buffer, length and read position stay as the host set them, and the
// callback mixes the ring as it mixes any loop. Only the record's public
// fields and waveprm.h's helpers are used here, in plain C style.
//
// Why the ring and not the pending buffer and its flag: a hand-over is taken
// by the next block to be mixed, whenever that comes, so a chain of buffers
// handed over one after another must hit a window of one block at each join
// (too early cuts the buffer short, too late repeats its start), and its
// buffers must be whole blocks long. The ring leaves the host most of a
// segment's time to come back (1.5 s at 22,050 Hz), at any block length, and
// leaves the update flags to the host's own hand-overs.
//
// The ring, from the read position r on (offsets modulo its length):
//   [r, at)              written, not yet mixed: `ahead` samples
//   [at, at + guard)     silence: a refill that comes too late plays this
//   ...                  older samples
//   [r - behind, r)      the last samples mixed, kept (a level meter reads them)
// A refill that finds the read position past `at` counts the refill late
// (and the samples the mixer took past what was written: silence while they
// fit in the guard), then carries on from the read position with the next
// sample of the source: a gap, as an underrun leaves, then the sound in order.
//
// The read position is measured modulo the ring: a host that does not refill
// for a whole ring's length of output (65,536 samples: 2.97 s at 22,050 Hz)
// cannot be told from one that is on time unless it says how far the mixer
// has gone at least (`atleast`).
//
//     MixerStream s;
//     MixerStreamInit(&s, 0, ring, ResolveFar(ring, 65536), 65536);
//     MixerStreamFill(&s, source, context);      // before the channel plays it
//     ... chan0buf = chan0ptr = ring, chan0buflen = 65536 (or a hand-over) ...
//     after every block or frame: MixerStreamRefill(m, &s, source, context);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "twinmix/waveprm.h"

// Gives up to n samples of the sound at out and returns how many: fewer when
// it has no more for now. Looping the sound is the source's own matter.
typedef uint32_t (*MixerStreamSource)(void* context, uint8_t* out, uint32_t n);

typedef struct tagMixerStream {
  int ch;                // the channel, 0 or 1
  FarPtr<uint8_t> ring;  // the channel's buffer, as the record holds it
  uint8_t* bytes;        // the same memory, as the host writes it
  uint32_t len;          // the ring's length, 1 to 65536
  uint32_t guard;        // silence after the samples written
  uint32_t behind;       // samples kept behind the read position
  uint32_t last;         // the read position's offset at the last refill
  uint32_t at;           // offset of the next sample to write
  uint32_t ahead;        // samples written from the read position on
  uint64_t written;      // samples the source gave in all
  uint32_t late;         // refills that came after the mixer had passed `at`
  uint64_t lost;         // samples the mixer took past what was written
  // Set by a host that knows by a clock of its own (the blocks the device
  // has played) that the mixer has read at least this many samples since
  // the last refill: a ring gone round once or more is then told apart.
  uint64_t atleast;
  uint8_t scratch[4096];  // the source's samples on their way into the ring
} MixerStream;

// Silence over [from, from + n) of the ring, wrapping at its end.
inline void MixerStreamSilence(MixerStream* s, uint32_t from, uint32_t n) {
  while (n) {
    uint32_t k = s->len - from;
    if (k > n) k = n;
    std::memset(s->bytes + from, 128, k);
    n -= k;
    from = 0;
  }
}

// A ring of len bytes at ring (bytes: the same memory, resolved), all
// silence, its read position at its start. Half of it is written ahead; two
// blocks at most are kept behind the read position (the block playing and
// the one mixed after it); the rest is the guard.
inline void MixerStreamInit(MixerStream* s, int ch, FarPtr<uint8_t> ring, uint8_t* bytes, uint32_t len) {
  *s = MixerStream{};
  s->ch = ch;
  s->ring = ring;
  s->bytes = bytes;
  s->len = len;
  s->behind = len / 8 < 2 * AUDIOBLKSIZE ? len / 8 : 2 * AUDIOBLKSIZE;
  s->guard = len - len / 2 - s->behind;
  std::memset(bytes, 128, len);
}

// Where the mixer stands: takes what it has read since the last look, and
// counts the look late when it has passed the samples written (it then goes
// on from where the mixer stands, the guard's silence after it). False, and
// nothing changed, while the ring is not the channel's buffer (a hand-over
// to it not yet taken, or one away from it taken).
inline bool MixerStreamLook(const MixerInfoStruct* m, MixerStream* s) {
  // The read position first, then the buffer: a hand-over taken between the
  // two loads shows as another buffer.
  const FarPtr<uint8_t> ptr = MixerReadPosition(m, s->ch);
  const uint32_t buf =
      MixerLoad<uint32_t>(m, s->ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
  if (buf != s->ring.raw || ptr.selector() != s->ring.selector()) return false;
  const uint32_t r = static_cast<uint32_t>(ptr.offset() - s->ring.offset());
  if (r >= s->len) return false;
  uint64_t took = (r + s->len - s->last) % s->len;
  while (took < s->atleast) took += s->len;  // round the ring once or more
  s->atleast = 0;
  s->last = r;
  if (took <= s->ahead) {
    s->ahead -= static_cast<uint32_t>(took);
    return true;
  }
  ++s->late;
  s->lost += took - s->ahead;
  s->at = r;
  s->ahead = 0;
  MixerStreamSilence(s, r, s->guard);
  return true;
}

// Writes the source's next samples after those already written, until half
// the ring lies written ahead of the read position or the source has no
// more for now; the guard's silence follows them. m: the record, looked at
// again after every call of the source (which may take its time: a pipe
// that waits for its writer), so that samples are never written where the
// mixer has already been; null before the channel plays the ring. Returns
// the samples written.
inline uint32_t MixerStreamWrite(const MixerInfoStruct* m, MixerStream* s, MixerStreamSource source, void* context) {
  const uint32_t room = s->len - s->guard - s->behind;
  uint32_t wrote = 0;
  while (s->ahead < room) {
    uint32_t n = room - s->ahead;
    if (n > sizeof s->scratch) n = sizeof s->scratch;
    const uint32_t got = source(context, s->scratch, n);
    if (m && !MixerStreamLook(m, s)) break;  // no longer the channel's buffer
    // Into the ring at `at`, wrapping at its end; the guard moves on with
    // the samples: what now lies in it beyond its old end (played, and more
    // than `behind` behind the read position) becomes silence.
    for (uint32_t done = 0; done < got;) {
      uint32_t k = s->len - s->at;
      if (k > got - done) k = got - done;
      std::memcpy(s->bytes + s->at, s->scratch + done, k);
      s->at = (s->at + k) % s->len;
      done += k;
    }
    s->ahead += got;
    const uint32_t moved = got < s->guard ? got : s->guard;
    MixerStreamSilence(s, (s->at + s->guard - moved) % s->len, moved);
    wrote += got;
    if (got < n) break;  // no more for now
  }
  s->written += wrote;
  // The samples are in memory before the mixer, which interrupts this
  // thread, can reach them.
  std::atomic_signal_fence(std::memory_order_release);
  return wrote;
}

// Before the channel plays the ring: fills it from its read position on.
inline uint32_t MixerStreamFill(MixerStream* s, MixerStreamSource source, void* context) {
  return MixerStreamWrite(nullptr, s, source, context);
}

// After a block or a frame: takes what the mixer has read since the last
// refill, counts a refill that came too late, and fills the ring again.
// Does nothing while the ring is not the channel's buffer. Returns the
// samples written.
inline uint32_t MixerStreamRefill(const MixerInfoStruct* m, MixerStream* s, MixerStreamSource source, void* context) {
  if (!MixerStreamLook(m, s)) return 0;
  return MixerStreamWrite(m, s, source, context);
}
