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
// segment's time to come back (2.2 s at 22,050 Hz), at any block length, and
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
// cannot be told from one that is on time.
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
// silence, its read position at its start. A quarter of it is the guard and
// an eighth is kept behind the read position; the rest is written ahead.
inline void MixerStreamInit(MixerStream* s, int ch, FarPtr<uint8_t> ring, uint8_t* bytes, uint32_t len) {
  *s = MixerStream{};
  s->ch = ch;
  s->ring = ring;
  s->bytes = bytes;
  s->len = len;
  s->guard = len / 4;
  s->behind = len / 8;
  std::memset(bytes, 128, len);
}

// Writes the source's next samples after those already written, until the
// ring holds len - guard - behind samples ahead of the read position or the
// source has no more for now; the guard's silence follows them. Returns the
// samples written. Also before the channel plays the ring.
inline uint32_t MixerStreamFill(MixerStream* s, MixerStreamSource source, void* context) {
  const uint32_t room = s->len - s->guard - s->behind;
  uint32_t wrote = 0;
  while (s->ahead < room) {
    uint32_t n = room - s->ahead;
    if (n > s->len - s->at) n = s->len - s->at;  // to the ring's end, then from its start
    const uint32_t got = source(context, s->bytes + s->at, n);
    s->at = (s->at + got) % s->len;
    s->ahead += got;
    wrote += got;
    if (got < n) break;  // no more for now
  }
  s->written += wrote;
  // The guard moves on with the samples: what now lies in it beyond its old
  // end (played, and behind the read position by more than `behind`)
  // becomes silence.
  const uint32_t moved = wrote < s->guard ? wrote : s->guard;
  MixerStreamSilence(s, (s->at + s->guard - moved) % s->len, moved);
  // The samples are in memory before the mixer, which interrupts this
  // thread, can be told of them by the next look of ours at the record.
  std::atomic_signal_fence(std::memory_order_release);
  return wrote;
}

// After a block or a frame: takes what the mixer has read since the last
// refill, counts a refill that came too late, and fills the ring again.
// Does nothing while the ring is not the channel's buffer (a hand-over to it
// not yet taken, or one away from it taken). Returns the samples written.
inline uint32_t MixerStreamRefill(MixerInfoStruct* m, MixerStream* s, MixerStreamSource source, void* context) {
  // The read position first, then the buffer: a hand-over taken between the
  // two loads shows as another buffer.
  const FarPtr<uint8_t> ptr = MixerReadPosition(m, s->ch);
  const uint32_t buf = MixerLoad<uint32_t>(m, s->ch ? offsetof(MixerInfoStruct, chan1buf) : offsetof(MixerInfoStruct, chan0buf));
  if (buf != s->ring.raw || ptr.selector() != s->ring.selector()) return 0;
  const uint32_t r = static_cast<uint32_t>(ptr.offset() - s->ring.offset());
  if (r >= s->len) return 0;
  const uint32_t took = (r + s->len - s->last) % s->len;
  s->last = r;
  if (took > s->ahead) {
    // The mixer went past the samples written: late. Go on from where it
    // stands, the guard's silence after what comes next.
    ++s->late;
    s->lost += took - s->ahead;
    s->at = r;
    s->ahead = 0;
    MixerStreamSilence(s, r, s->guard);
  } else {
    s->ahead -= took;
  }
  return MixerStreamFill(s, source, context);
}
