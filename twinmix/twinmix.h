// Internal to TWINMIX: what the modules twinmix and waveadd share.
#pragma once

#include <cstdint>

#include "twinmix/waveprm.h"

// The 64 KB saturating sum table: entry row * 256 + column is
// clamp(row + column - 128, 0, 255). Built at load, released at unload.
extern FarPtr<uint8_t> SampleAddTable;

void allocinitsampleaddtable(void);
void MixSampleBlocks(MixerInfoPtr infoptr);
// The same on a record its caller has resolved already (the callback).
void MixSampleBlocks(MIXERINFO* mi);
