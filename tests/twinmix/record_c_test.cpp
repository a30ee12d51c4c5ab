// The record's helpers compiled as C (record_c.c) write and read the very
// bytes a C++ host sees through the record's FarPtr fields.
#include <gtest/gtest.h>

#include <cstring>

#include "twinmix/waveprm.h"

extern "C" {
// C linkage carries no parameter types, so the linker won't notice a mismatch: keep these
// declarations in step with record_c.c by hand.
bool c_hand_over(MixerInfoStruct* m, int ch, SEGPTR buf, uint32_t len, SEGPTR ptr);
bool c_hand_over_pending(const MixerInfoStruct* m, int ch);
SEGPTR c_read_position(const MixerInfoStruct* m, int ch);
void c_stop(MixerInfoStruct* m);
bool c_block_back(const MixerInfoStruct* m, int b);
void c_fill_silence(MixerInfoStruct* m);
void c_point_at_itself(MixerInfoStruct* m, SEGPTR info);
}

namespace {

// Gives each test a fresh record in global memory, seen two ways: info is the far pointer, m the
// host address it resolves to.
class RecordFromC : public ::testing::Test {
 protected:
  void SetUp() override {
    // GHND zeroes the block, and the tests lean on that: no hand-over is pending, and the header
    // flags and hwaveout read 0.
    h = GlobalAlloc(GHND, sizeof(MixerInfoStruct));
    ASSERT_NE(h, 0);
    info = MixerInfoPtr(GlobalLock(h));
    m = ResolveFar(info);
  }
  void TearDown() override {
    GlobalUnlock(h);
    GlobalFree(h);
  }
  HGLOBAL h = 0;
  MixerInfoPtr info;
  MixerInfoStruct* m = nullptr;
};

TEST_F(RecordFromC, AHandOverFillsThePendingFieldsThenTheFlag) {
  for (int ch = 0; ch < 2; ++ch) {
    const SEGPTR buf = MAKELP(0x1237, 0x0100), ptr = MAKELP(0x1237, 0x0180);
    EXPECT_FALSE(c_hand_over_pending(m, ch));
    ASSERT_TRUE(c_hand_over(m, ch, buf, 4000, ptr)) << ch;
    const uint32_t len = ch ? m->nxtchan1buflen : m->nxtchan0buflen;  // a copy: the field is packed
    EXPECT_EQ(len, 4000u);
    EXPECT_EQ((ch ? m->nxtchan1buf : m->nxtchan0buf).raw, buf);
    EXPECT_EQ((ch ? m->nxtchan1ptr : m->nxtchan0ptr).raw, ptr);
    const uint16_t flag = ch ? m->chan1update : m->chan0update, other = ch ? m->chan0update : m->chan1update;
    EXPECT_EQ(flag, 1);
    // Nothing clears channel 0's flag between passes, so it still reads 1 while channel 1 is
    // tested.
    EXPECT_EQ(other, ch ? 1 : 0) << "the other channel's flag";
    EXPECT_TRUE(c_hand_over_pending(m, ch));
    EXPECT_TRUE(MixerHandOverPending(m, ch)) << "the C++ helper reads the same flag";
    // Another offset and a length of 1, so that a wrongly accepted hand-over would show in the
    // fields.
    EXPECT_FALSE(c_hand_over(m, ch, MAKELP(0x1237, 0), 1, MAKELP(0x1237, 0))) << "refused while pending";
    EXPECT_EQ((ch ? m->nxtchan1buf : m->nxtchan0buf).raw, buf) << "and nothing written";
  }
}

TEST_F(RecordFromC, ReadsStopsAndBlocksAreTheRecordsOwnFields) {
  // These pointers are only compared, never resolved, so the selectors need not exist.
  m->chan0ptr = FarPtr<uint8_t>(0x2227, 0x0042);
  m->chan1ptr = FarPtr<uint8_t>(0x3337, 0x0099);
  EXPECT_EQ(c_read_position(m, 0), m->chan0ptr.raw);
  EXPECT_EQ(c_read_position(m, 1), MixerReadPosition(m, 1).raw);
  m->wavehdr[1].dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
  // Block 0's flags are still 0: a block that was never queued counts as back.
  EXPECT_TRUE(c_block_back(m, 0));
  EXPECT_FALSE(c_block_back(m, 1));
  c_stop(m);
  const int16_t done = m->done;
  EXPECT_EQ(done, 1);
  c_fill_silence(m);
  // 128 is the midpoint of unsigned 8-bit samples; the first and last byte of each block stand for
  // the rest.
  for (int b = 0; b < 2; ++b)
    for (size_t k : {size_t{0}, size_t{AUDIOBLKSIZE - 1}}) EXPECT_EQ(m->audblk[b][k], 128) << b << " " << k;
  const HWAVEOUT hwo = m->hwaveout;
  EXPECT_EQ(hwo, 0) << "nothing past the blocks";
}

TEST_F(RecordFromC, SelfPointersAreTheFieldsFarPointers) {
  c_point_at_itself(m, info.raw);
  // A field's offset in the record serves as its far offset only because the locked block starts
  // at offset 0 of its selector.
  const auto at = [&](size_t offset) { return FarPtr<uint8_t>(info.selector(), static_cast<uint16_t>(offset)); };
  EXPECT_EQ(m->chan1buf, at(86));
  EXPECT_EQ(m->chan1ptr, at(86));
  EXPECT_EQ(m->wavehdr[0].lpData, at(152));
  // The second block starts one AUDIOBLKSIZE after the first: 152 + 3675 = 3827.
  EXPECT_EQ(m->wavehdr[1].lpData, at(3827));
  EXPECT_EQ(m->hdrlistptr.raw, at(88).raw);
  EXPECT_EQ(ResolveFar(m->chan1buf), &m->nullbuf);
  EXPECT_EQ(ResolveFar(m->wavehdr[1].lpData), &m->audblk[1][0]);
}

}  // namespace
