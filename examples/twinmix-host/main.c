/* A host of TWINMIX in C, built against the installed tree: it owns the
 * mixer record, plays a tone on channel 0 with channel 1 silent, hands
 * channel 1 a second tone half a second in, and stops after one second. */
#include <w31/interrupt.h>
#include <twinmix/waveprm.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

enum { kRate = 22050, kBlock = 1102 }; /* 50 ms blocks */

/* The device: a WAV file through the file device, else the sound card. */
static bool ChooseDevice(const char* path) {
  w31_mm_WaveDriverConfig config = w31_mm_WaveDriverDefaults();
  config.driver = path ? "wavfile" : "sdl";
  if (path) {
    config.wavfile.path = path;
    config.wavfile.limit = kRate; /* one second, whatever runs past it */
  }
  return w31_mm_SelectWaveDriver(&config);
}

/* n samples of a tone in platform memory (freed with the process). */
static SEGPTR Tone(uint32_t n, double period, int amplitude) {
  const SEGPTR p = GlobalLock(GlobalAlloc(GMEM_FIXED, n));
  uint8_t* samples = (uint8_t*)w31_ResolveFar(p, n);
  for (uint32_t k = 0; k < n; ++k) samples[k] = (uint8_t)(128 + amplitude * sin(6.2831853 * k / period));
  return p;
}

/* One line: what failed, in the layer's words when it has some. */
static int Fail(const char* otherwise) {
  char why[256];
  fprintf(stderr, "twinmix-host: %s\n", w31_mm_LastWaveError(why, sizeof why) ? why : otherwise);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("usage: twinmix-host [OUT.wav]   (one second of a mix into OUT.wav, or on the card)\n");
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "twinmix-host: %s: not an output file (usage: twinmix-host [OUT.wav])\n", argv[argc - 1]);
    return 1;
  }
  const HINSTANCE lib = ChooseDevice(argc == 2 ? argv[1] : NULL) ? LoadLibrary("TWINMIX") : 0;
  if (lib < 32) {
    fprintf(stderr, "twinmix-host: cannot load TWINMIX\n");
    return 1;
  }
  /* The record (GHND: zeroed), and both volume tables in one segment. */
  const MixerInfoPtr info = GlobalLock(GlobalAlloc(GHND, sizeof(MixerInfoStruct)));
  MixerInfoStruct* m = (MixerInfoStruct*)w31_ResolveFar(info, sizeof *m);
  m->voltblptr = m->chan0volptr = GlobalLock(GlobalAlloc(GHND, 512));
  m->chan1volptr = HugeAddRaw(m->chan0volptr, 256);
  uint8_t* tables = (uint8_t*)w31_ResolveFar(m->voltblptr, 512);
  for (int s = 0; s < 512; ++s) tables[s] = (uint8_t)s; /* both at full volume */
  m->chan0buf = m->chan0ptr = Tone(10000, 50.0, 50);    /* 441 Hz */
  m->chan0buflen = 10000;
  /* The record's self-pointers: channel 1 reads the record's own byte of
   * silence, and each header's block lies in the record. */
  m->nullbuf = 128;
  m->chan1buf = m->chan1ptr = MixerFieldPtr(info, nullbuf);
  m->chan1buflen = 1;
  m->audioblklen = kBlock;
  MixerFillSilence(m);
  const PCMWAVEFORMAT fmt = Pcm8Mono(kRate);
  const uintptr_t callback = (uintptr_t)GetProcAddress(lib, MAKEINTRESOURCE(TWINMIX_ORD_MIXERCALLBACK));
  if (waveOutOpen(&m->hwaveout, WAVE_MAPPER, &fmt.wf, callback, info, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    return Fail("the device did not open");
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
  for (uint32_t half = 1; half <= 2; ++half) {
    while (w31_mm_GetWaveStats(m->hwaveout).bytesPlayed < half * kRate / 2) w31_mm_WaitWaveDevice(m->hwaveout, 10);
    if (half == 1) {
      const SEGPTR second = Tone(10000, 40.0, 40); /* 551 Hz */
      MixerHandOver(m, 1, second, 10000, second);
    }
  }
  MixerStop(m);
  waveOutReset(m->hwaveout); /* both blocks back */
  for (int b = 0; b < 2; ++b) waveOutUnprepareHeader(m->hwaveout, hdr[b], sizeof(WAVEHDR));
  const bool closed = waveOutClose(m->hwaveout) == MMSYSERR_NOERROR;
  FreeLibrary(lib);
  if (!closed) return Fail("the device did not close");
  if (argc == 2)
    printf("one second of a mix written to %s\n", argv[1]);
  else
    printf("one second of a mix played\n");
  return 0;
}
