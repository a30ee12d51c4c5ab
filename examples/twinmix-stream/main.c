/* Streaming with TWINMIX, in C: a sound much longer than a channel's buffer
 * (one segment at most, 65,536 samples: 2.97 s at 22,050 Hz) played whole.
 * Channel 0's buffer is a ring the mixer loops over; after each mixed block
 * the main loop (never the callback) writes the sound's next samples behind
 * the read position, half a ring ahead of it, with a quarter ring of silence
 * after them: a refill that comes too late plays silence, not old samples,
 * and is counted. Channel 1 loops a short tone meanwhile. The sound is ten
 * seconds of a rising sweep made here, into OUT.wav or on the card. */
#include <w31/interrupt.h>
#include <twinmix/waveprm.h>

#include <stdio.h>
#include <string.h>

enum { kRate = 22050, kBlock = 1102, kSweep = 10 * kRate, kTone = 100 };
enum { kRing = 65536, kAhead = kRing / 2, kGuard = kRing / 4 };

/* Sample k of the sweep: a triangle wave from 64 to 191, rising from 258 Hz
 * to 2.6 kHz, in integers (a test can compute it); silence after its end. */
static uint8_t Sweep(uint64_t k) {
  if (k >= kSweep) return 128;
  const uint32_t t = (uint32_t)(64 + 3 * k + (k * k >> 14)) & 255;
  return (uint8_t)(64 + (t < 128 ? t : 255 - t));
}

/* The ring, counted in samples since the start (sample a lies at a % kRing). */
typedef struct {
  SEGPTR ring;    /* channel 0's buffer, at offset 0 of its segment */
  uint8_t* bytes; /* the same memory */
  uint32_t last;  /* the read position's offset at the last refill */
  uint64_t mixed; /* samples the mixer has read */
  uint64_t at;    /* where the next sample goes */
  uint64_t quiet; /* silence is written up to here */
  uint64_t next;  /* the sweep's next sample */
  uint64_t late;  /* refills that found the mixer past `at` */
} Stream;

/* Takes what the mixer has read since the last refill and writes ahead of
 * it. The read position only says where the mixer is modulo the ring, so
 * the device's count of played bytes (all mixed, after the two blocks of
 * silence queued first) tells a ring gone round once or more. */
static void Refill(const MixerInfoStruct* m, Stream* s, uint64_t played) {
  const uint32_t r = (uint32_t)(MixerReadPositionRaw(m, 0) - s->ring);
  s->mixed += (r - s->last) % kRing;
  s->last = r;
  while (s->mixed + 2 * kBlock < played) s->mixed += kRing;
  if (s->mixed > s->at) { /* too late: the mixer played the guard's silence */
    ++s->late;
    s->at = s->mixed; /* on from where it stands: a gap, then the sound */
  }
  for (; s->at < s->mixed + kAhead; ++s->at) s->bytes[s->at % kRing] = Sweep(s->next++);
  if (s->quiet < s->at) s->quiet = s->at;
  for (; s->quiet < s->at + kGuard; ++s->quiet) s->bytes[s->quiet % kRing] = 128;
  __atomic_signal_fence(__ATOMIC_RELEASE); /* in memory before the callback can read them */
}

static int Fail(const char* what) {
  fprintf(stderr, "twinmix-stream: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("usage: twinmix-stream [OUT.wav]   (a ten-second sweep into OUT.wav, - for stdout, or on the card)\n");
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1] != 0)) {
    fprintf(stderr, "twinmix-stream: %s: not an output file (usage: twinmix-stream [OUT.wav])\n", argv[argc - 1]);
    return 1;
  }
  const char* path = argc == 2 ? argv[1] : NULL;
  const uint64_t total = 2 * kBlock + kSweep; /* the blocks of silence, then the sweep */
  w31_mm_WaveDriverConfig config = w31_mm_WaveDriverDefaults();
  config.driver = path ? "wavfile" : "sdl";
  if (path) {
    config.wavfile.path = path;
    config.wavfile.limit = total;
  }
  const HINSTANCE lib = w31_mm_SelectWaveDriver(&config) ? LoadLibrary("TWINMIX") : 0;
  if (lib < 32) return Fail("cannot load TWINMIX");

  const MixerInfoPtr info = GlobalLock(GlobalAlloc(GHND, sizeof(MixerInfoStruct)));
  MixerInfoStruct* m = (MixerInfoStruct*)w31_ResolveFar(info, sizeof *m);
  m->voltblptr = m->chan0volptr = GlobalLock(GlobalAlloc(GHND, 512));
  m->chan1volptr = HugeAddRaw(m->chan0volptr, 256);
  uint8_t* tables = (uint8_t*)w31_ResolveFar(m->voltblptr, 512);
  for (int v = 0; v < 512; ++v) tables[v] = (uint8_t)v; /* both at full volume */
  /* Channel 0: the ring, filled before the device opens. */
  Stream s = {0};
  s.ring = GlobalLock(GlobalAlloc(GMEM_FIXED, kRing));
  if (!s.ring) return Fail("no memory for the ring");
  s.bytes = (uint8_t*)w31_ResolveFar(s.ring, kRing);
  memset(s.bytes, 128, kRing);
  m->chan0buf = m->chan0ptr = s.ring;
  m->chan0buflen = kRing;
  Refill(m, &s, 0);
  /* Channel 1: 100 samples of a square wave (220.5 Hz), looped. */
  const SEGPTR tone = GlobalLock(GlobalAlloc(GMEM_FIXED, kTone));
  uint8_t* t = (uint8_t*)w31_ResolveFar(tone, kTone);
  for (int k = 0; k < kTone; ++k) t[k] = k < kTone / 2 ? 148 : 108;
  m->chan1buf = m->chan1ptr = tone;
  m->chan1buflen = kTone;
  m->audioblklen = kBlock;
  MixerFillSilence(m);

  const PCMWAVEFORMAT fmt = Pcm8Mono(kRate);
  const uintptr_t callback = (uintptr_t)GetProcAddress(lib, MAKEINTRESOURCE(2)); /* MIXERCALLBACK */
  char why[256];
  if (waveOutOpen(&m->hwaveout, WAVE_MAPPER, &fmt.wf, callback, info, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    return Fail(w31_mm_LastWaveError(why, sizeof why) ? why : "the device did not open");
  LPWAVEHDR hdr[2];
  for (int b = 0; b < 2; ++b) {
    hdr[b] = MixerFieldPtr(info, wavehdr) + b * sizeof(WAVEHDR);
    m->wavehdr[b].lpData = MixerFieldPtr(info, audblk) + b * AUDIOBLKSIZE;
    m->wavehdr[b].dwBufferLength = kBlock;
    waveOutPrepareHeader(m->hwaveout, hdr[b], sizeof(WAVEHDR));
  }
  w31_irq_Disable(); /* both queued before the first comes back */
  for (int b = 0; b < 2; ++b) waveOutWrite(m->hwaveout, hdr[b], sizeof(WAVEHDR));
  w31_irq_Restore();

  /* The callback sets intflag after each block it mixes: refill then. (A
   * block mixed between the load and the store is taken by this refill.) */
  const size_t intflag = offsetof(MixerInfoStruct, intflag);
  uint64_t played = 0;
  bool failed = false;
  while (played < total && !(failed = w31_mm_WaveDeviceError(m->hwaveout, why, sizeof why) != 0)) {
    w31_mm_WaitWaveDevice(m->hwaveout, 10);
    played = w31_mm_GetWaveStats(m->hwaveout).bytesPlayed;
    if (MixerLoadI16(m, intflag)) {
      MixerStoreI16(m, intflag, 0);
      Refill(m, &s, played);
    }
  }
  MixerStop(m);
  waveOutReset(m->hwaveout);
  for (int b = 0; b < 2; ++b) waveOutUnprepareHeader(m->hwaveout, hdr[b], sizeof(WAVEHDR));
  const bool closed = waveOutClose(m->hwaveout) == MMSYSERR_NOERROR;
  FreeLibrary(lib);
  if (failed || (closed && w31_mm_LastWaveError(why, sizeof why))) return Fail(why); /* to the very end */
  if (!closed) return Fail("the device did not close");
  if (s.late) {
    fprintf(stderr, "twinmix-stream: %llu late refill%s: the sweep has gaps of silence\n", (unsigned long long)s.late,
            s.late == 1 ? "" : "s");
    return 1;
  }
  fprintf(path && strcmp(path, "-") == 0 ? stderr : stdout, "%.2f s of a sweep streamed %s %s, no late refill\n",
          (double)kSweep / kRate, path ? "to" : "on", path ? path : "the card");
  return 0;
}
