// Internal to TWINMIX: what the modules twinmix and waveadd share.
#pragma once

#include <cstdint>

#include "twinmix/waveprm.h"

// None of these leaves the library: declared hidden, the mixer reaches each
// global with one load rather than through the table of shared symbols.
#pragma GCC visibility push(hidden)

// The 64 KB saturating sum table: entry row * 256 + column is
// clamp(row + column - 128, 0, 255). Built at load, released at unload.
extern FarPtr<uint8_t> SampleAddTable;
// The table's host address, taken when it was built, and the value of
// SampleAddTable it was taken for (both cleared when WEP releases it): the
// mixer uses the address while SampleAddTable still holds that value.
extern const uint8_t* SampleAddHost;
extern uint32_t SampleAddBuilt;

void allocinitsampleaddtable(void);
void MixSampleBlocks(MixerInfoPtr infoptr);
// The same on a record its caller has resolved already (the callback).
void MixSampleBlocks(MIXERINFO* mi);

#pragma GCC visibility pop
