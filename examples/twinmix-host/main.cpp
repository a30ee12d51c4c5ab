// A host of TWINMIX, built against the installed tree: it owns the mixer
// record, plays a tone on channel 0 with channel 1 silent, hands channel 1 a
// second tone half a second in, and stops after one second.
#include <kernel/interrupt.h>
#include <twinmix/waveprm.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

constexpr uint32_t kRate = 22050, kBlock = 1102;  // 50 ms blocks

// The device: a WAV file through the file device, else the sound card.
bool ChooseDevice(const char* path) {
  w31::mm::WaveDriverConfig config;
  config.driver = path ? "wavfile" : "sdl";
  if (path) config.wavfile.path = path, config.wavfile.limit = kRate;  // one second, whatever runs past it
  return w31::mm::SelectWaveDriver(config);
}

// n samples of a tone in platform memory (freed with the process).
FarPtr<uint8_t> Tone(uint32_t n, double period, int amplitude) {
  const FarPtr<uint8_t> p = GlobalLock(GlobalAlloc(GMEM_FIXED, n)).as<uint8_t>();
  for (uint32_t k = 0; k < n; ++k) ResolveFar(p, n)[k] = uint8_t(128 + amplitude * std::sin(6.2831853 * k / period));
  return p;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
    return std::printf("usage: twinmix-host [OUT.wav]   (one second of a mix into OUT.wav, or on the card)\n"), 0;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
    return std::fprintf(stderr, "twinmix-host: %s: not an output file (usage: twinmix-host [OUT.wav])\n", argv[argc - 1]), 1;
  const HINSTANCE lib = ChooseDevice(argc == 2 ? argv[1] : nullptr) ? LoadLibrary("TWINMIX") : 0;
  if (lib < 32) return std::fprintf(stderr, "twinmix-host: cannot load TWINMIX\n"), 1;
  // The record (GHND: zeroed), and both volume tables in one segment.
  const MixerInfoPtr info = GlobalLock(GlobalAlloc(GHND, sizeof(MixerInfoStruct))).as<MixerInfoStruct>();
  MixerInfoStruct* m = ResolveFar(info);
  m->voltblptr = m->chan0volptr = GlobalLock(GlobalAlloc(GHND, 512)).as<uint8_t>();
  m->chan1volptr = HugeAdd(m->chan0volptr, 256);
  for (int s = 0; s < 512; ++s) ResolveFar(m->voltblptr, 512)[s] = uint8_t(s);  // both at full volume
  m->chan0buf = m->chan0ptr = Tone(10000, 50.0, 50);  // 441 Hz
  m->chan0buflen = 10000;
  m->nullbuf = 128;  // channel 1: the record's own byte of silence
  m->chan1buf = m->chan1ptr = FarPtr<uint8_t>(info.selector(), offsetof(MixerInfoStruct, nullbuf));
  m->chan1buflen = 1;
  m->audioblklen = kBlock;
  MixerFillSilence(m);
  const PCMWAVEFORMAT fmt = Pcm8Mono(kRate);
  const auto callback = reinterpret_cast<uintptr_t>(GetProcAddress(lib, MAKEINTRESOURCE(2)));  // MIXERCALLBACK
  if (waveOutOpen(&m->hwaveout, WAVE_MAPPER, &fmt.wf, callback, info.raw, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    return std::fprintf(stderr, "twinmix-host: %s\n", w31::mm::LastWaveError().c_str()), 1;
  LPWAVEHDR hdr[2];
  for (int b = 0; b < 2; ++b) {
    hdr[b] = LPWAVEHDR(info.selector(), uint16_t(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR)));
    m->wavehdr[b].lpData = FarPtr<uint8_t>(info.selector(), uint16_t(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
    m->wavehdr[b].dwBufferLength = kBlock;
    waveOutPrepareHeader(m->hwaveout, hdr[b], sizeof(WAVEHDR));
  }
  {
    w31::irq::Disable cli;  // both queued before the first comes back
    for (const LPWAVEHDR h : hdr) waveOutWrite(m->hwaveout, h, sizeof(WAVEHDR));
  }
  for (uint32_t half = 1; half <= 2; ++half) {
    while (w31::mm::GetWaveStats(m->hwaveout).bytesPlayed < half * kRate / 2) w31::mm::WaitWaveDevice(m->hwaveout, 10);
    const FarPtr<uint8_t> second = half == 1 ? Tone(10000, 40.0, 40) : FarPtr<uint8_t>();  // 551 Hz
    if (half == 1) MixerHandOver(m, 1, second, 10000, second);
  }
  MixerStop(m);
  waveOutReset(m->hwaveout);  // both blocks back
  for (const LPWAVEHDR h : hdr) waveOutUnprepareHeader(m->hwaveout, h, sizeof(WAVEHDR));
  const bool closed = waveOutClose(m->hwaveout) == MMSYSERR_NOERROR;
  FreeLibrary(lib);
  const std::string why = closed ? "" : w31::mm::LastWaveError();
  if (!closed) return std::fprintf(stderr, "twinmix-host: %s\n", why.empty() ? "the device did not close" : why.c_str()), 1;
  if (argc == 2) return std::printf("one second of a mix written to %s\n", argv[1]), 0;
  return std::printf("one second of a mix played\n"), 0;
}
