// Internal to TWINMIX: what the modules twinmix and waveadd share.
#pragma once

#include <cstdint>

#include "twinmix/waveprm.h"

// The 64 KB saturating sum table: entry row * 256 + column is
// clamp(row + column - 128, 0, 255). Built at load, released at unload.
extern FarPtr<uint8_t> SampleAddTable;

void allocinitsampleaddtable(void);
void MixSampleBlocks(MixerInfoPtr infoptr);

// The block mixer's vector path (AVX-512 VBMI), chosen at load where the
// processor has it; byte for byte the same as the scalar path.
extern bool MixVectorPath;
