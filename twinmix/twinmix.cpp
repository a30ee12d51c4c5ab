// TWINMIX main module: the wave-output completion callback, the library's
// load and unload entries, and the builder of the sample-sum table.
#include "twinmix/twinmix_internal.h"

#include <atomic>

FarPtr<uint8_t> SampleAddTable;
const uint8_t* SampleAddHost;
uint32_t SampleAddBuilt;

// Fills the sum table row by row through a huge pointer, as the table was
// always built: each row advances the pointer by 256, carrying into the
// selector at every 64 KB (here the table is exactly one tile).
void allocinitsampleaddtable(void) {
  SampleAddTable = FarPtr<uint8_t>(HugeArrayNew(0x10000));
  FarPtr<uint8_t> tableptr = SampleAddTable;
  for (int16_t val1 = 0; val1 < 256; ++val1) {
    const int16_t value1 = static_cast<int16_t>(val1 - 128);
    uint8_t* row = ResolveFar(tableptr, 256);
    for (int16_t val2 = 0; val2 < 256; ++val2) {
      int16_t value = static_cast<int16_t>(value1 + (val2 - 128));
      if (value > 127) value = 127;
      if (value < -128) value = -128;
      row[val2] = static_cast<uint8_t>(value + 128);
    }
    tableptr = HugeAdd(tableptr, 256);
  }
  SampleAddHost = ResolveFar(SampleAddTable, 0x10000);
  SampleAddBuilt = SampleAddTable.raw;
}

// Runs at interrupt time for every message of a device opened with it. The
// host cannot run while it does, so the record is read as the host left it.
W31_EXPORT void MIXERCALLBACK(HWAVEOUT hWave, uint16_t uMsg, uint32_t dwInstance, uint32_t dwParam1,
                              uint32_t dwParam2) {
  (void)hWave;  // the block goes back on the record's own device
  (void)dwParam2;
  MixerInfoPtr infoptr(dwInstance);
  MixerInfoStruct* info = ResolveFar(infoptr);
  if (info->done) return;  // tested before the message: done silences everything
  if (uMsg != WOM_DONE) return;

  FarPtr<WAVEHDR> wavehdrptr(dwParam1);
  WAVEHDR* hdr = ResolveFar(wavehdrptr);
  info->curblockptr = hdr->lpData;

  // A pending hand-over: the flag is cleared first, then the three fields
  // are copied, each in one 32-bit move.
  if (info->chan0update) {
    info->chan0update = 0;
    info->chan0buf = info->nxtchan0buf;
    info->chan0ptr = info->nxtchan0ptr;
    info->chan0buflen = info->nxtchan0buflen;
  }
  if (info->chan1update) {
    info->chan1update = 0;
    info->chan1buf = info->nxtchan1buf;
    info->chan1ptr = info->nxtchan1ptr;
    info->chan1buflen = info->nxtchan1buflen;
  }

  MixSampleBlocks(reinterpret_cast<MIXERINFO*>(info));  // the record as resolved above
  info->intflag = 1;
  hdr->dwFlags &= ~WHDR_DONE;
  // The host may be stopped at any instruction; make our stores to the
  // record and header complete before the block is queued again.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  waveOutWrite(info->hwaveout, wavehdrptr, sizeof(WAVEHDR));
}

W31_EXPORT int16_t LIBMAIN(HINSTANCE hInstance, int16_t wDataSeg, int16_t wHeapSize, LPSTR lpCmdLine) {
  (void)hInstance;
  (void)wDataSeg;
  (void)wHeapSize;
  (void)lpCmdLine;
  allocinitsampleaddtable();
  return 1;
}

// The library's exit routine: releases the table as the pointer stands.
static int16_t __WEP(int16_t nParameter) {
  (void)nParameter;
  HugeArrayDelete(SampleAddTable);
  SampleAddHost = nullptr;
  SampleAddBuilt = 0;
  return 1;
}

W31_EXPORT int16_t WEP(int16_t nParameter) { return __WEP(nParameter); }

namespace {
const w31::ExportEntry kTwinmixExports[] = {
    {1, "WEP", w31::AsFarProc(&WEP)},
    {2, "MIXERCALLBACK", w31::AsFarProc(&MIXERCALLBACK)},
    {3, "LIBMAIN", w31::AsFarProc(&LIBMAIN)},
};
}  // namespace

W31_MODULE(TWINMIX, kTwinmixExports, LIBMAIN, WEP)
