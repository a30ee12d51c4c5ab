/* The mixer record's helpers as a host in C compiles them (C11), for
 * record_c_test.cpp to compare with the record a C++ host sees. */
#include "twinmix/waveprm.h"

bool c_hand_over(MixerInfoStruct* m, int ch, SEGPTR buf, uint32_t len, SEGPTR ptr) {
  return MixerHandOver(m, ch, buf, len, ptr);
}
bool c_hand_over_pending(const MixerInfoStruct* m, int ch) { return MixerHandOverPending(m, ch); }
SEGPTR c_read_position(const MixerInfoStruct* m, int ch) { return MixerReadPositionRaw(m, ch); }
void c_stop(MixerInfoStruct* m) { MixerStop(m); }
bool c_block_back(const MixerInfoStruct* m, int b) { return MixerBlockBack(m, b); }
void c_fill_silence(MixerInfoStruct* m) { MixerFillSilence(m); }
/* The record's self-pointers, as the example host sets them. */
void c_point_at_itself(MixerInfoStruct* m, MixerInfoPtr info) {
  m->chan1buf = m->chan1ptr = MixerFieldPtr(info, nullbuf);
  for (int b = 0; b < 2; ++b) m->wavehdr[b].lpData = MixerFieldPtr(info, audblk) + b * AUDIOBLKSIZE;
  m->hdrlistptr = MixerFieldPtr(info, wavehdr);
}
