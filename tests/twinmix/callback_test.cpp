// The completion callback's steps, on the simulated wave device.
#include <gtest/gtest.h>

#include "backends/sim/sim_internal.h"
#include "twinmix/fixture.h"

namespace {

using namespace twinmix_test;

// Drives MIXERCALLBACK in two ways: through the simulated device, where PlayNextBlock plays a
// queued block and the callback refills it and queues it again, or directly through Call with a
// header marked as finished by hand. SetUp opens the device with the callback and the record's far
// address as instance data, so both ways work on the same record. The tests then compare mixed
// bytes, record fields, header flags and the journal of wave calls. The last test needs no device
// and checks what LIBMAIN and WEP do to the sum table.
class Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    w31::sim::Reset();
    w31::mm::WaveDriverConfig sim;
    sim.driver = "sim";
    ASSERT_TRUE(w31::mm::SelectWaveDriver(sim));
    // Blocks of 4 against 6 looping samples put the wrap inside a block: 1 2 3 4, then 5 6 1 2.
    rec->audioblklen = 4;
    rec.SetChannel(0, Place(buffers, 50, {1, 2, 3, 4, 5, 6}), 6, buffers.at(50));
    const PCMWAVEFORMAT fmt = Pcm8Mono(22050);
    ASSERT_EQ(waveOutOpen(&rec->hwaveout, WAVE_MAPPER, &fmt.wf, reinterpret_cast<uintptr_t>(&MIXERCALLBACK),
                          rec.far().raw, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    for (int b = 0; b < 2; ++b) {
      // The Record's constructor put 16 here. The length has to match audioblklen, or each block
      // played would carry 12 bytes the mixer did not fill.
      rec->wavehdr[b].dwBufferLength = 4;
      ASSERT_EQ(waveOutPrepareHeader(rec->hwaveout, rec.header(b), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
  }
  void TearDown() override {
    // Set before the reset, which hands queued blocks back through the callback; with done still 0
    // the callback would mix and queue them again before the close. The record and buffers are
    // destroyed only after TearDown, so the device can still use them here.
    rec->done = 1;
    waveOutReset(rec->hwaveout);
    EXPECT_EQ(waveOutClose(rec->hwaveout), MMSYSERR_NOERROR);
  }
  void Call(uint16_t msg, FarPtr<WAVEHDR> hdr, HWAVEOUT hwave = 0) {
    MIXERCALLBACK(hwave, msg, rec.far().raw, hdr.raw, 0);
  }

  // Loaded for the whole test, since MixSampleBlocks writes only silence when there is no table.
  SumTable table;
  Record rec;
  Segment buffers;
};

TEST_F(Callback, EachPlayedBlockIsRefilledAndQueuedAgain) {
  for (int b = 0; b < 2; ++b) ASSERT_EQ(waveOutWrite(rec->hwaveout, rec.header(b), sizeof(WAVEHDR)), 0);
  // Filling the blocks after the write still counts, because the device takes the bytes when it
  // plays them.
  std::memset(rec.blockHost(0), 128, 4);
  std::memset(rec.blockHost(1), 128, 4);
  w31::sim::ClearJournal();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w31::sim::PlayNextBlock(rec->hwaveout));
  // Played: the two silent blocks, then the mix, six samples looping.
  EXPECT_EQ(w31::sim::PlayedBytes(rec->hwaveout),
            (std::vector<uint8_t>{128, 128, 128, 128, 128, 128, 128, 128, 1, 2, 3, 4, 5, 6, 1, 2}));
  const std::string write0 = w31::sim::Format("waveOutWrite(0x%04X, 0x%08X, 32)", rec->hwaveout, rec.header(0).raw);
  const std::string write1 = w31::sim::Format("waveOutWrite(0x%04X, 0x%08X, 32)", rec->hwaveout, rec.header(1).raw);
  EXPECT_EQ(w31::sim::Calls("waveOutWrite"), (std::vector<std::string>{write0, write1, write0, write1}));
  EXPECT_EQ(rec->intflag, 1);
  // Sixteen samples are two loops of 6 and 4 more, so the position is 50 + 4.
  EXPECT_EQ(rec->chan0ptr, buffers.at(54)) << "four mixed blocks of 4 through 6 samples";
  EXPECT_EQ(rec->wavehdr[1].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
}

TEST_F(Callback, OpenAndCloseMessagesChangeNothing) {
  for (uint16_t msg : {uint16_t{WOM_OPEN}, uint16_t{WOM_CLOSE}, uint16_t{0x1234}}) {
    const auto before = rec.Bytes();
    w31::sim::ClearJournal();
    Call(msg, rec.header(0));
    EXPECT_EQ(rec.Bytes(), before) << msg;
    EXPECT_TRUE(w31::sim::Calls("waveOutWrite").empty()) << msg;
  }
}

TEST_F(Callback, DoneSilencesEveryMessage) {
  rec->wavehdr[0].dwFlags = WHDR_DONE | WHDR_PREPARED;
  // 0x100 has a zero low byte, so a check of that byte alone would miss it. If the callback went
  // on, it would replace the marker in curblockptr with the header's lpData.
  for (int16_t done : {int16_t(1), int16_t(-1), int16_t(0x100)}) {
    rec->done = done;
    rec->curblockptr = FarPtr<uint8_t>(0x1234);
    const auto before = rec.Bytes();
    w31::sim::ClearJournal();
    Call(WOM_DONE, rec.header(0));
    EXPECT_EQ(rec.Bytes(), before) << "curblockptr, intflag, the header and the block as they were";
    EXPECT_TRUE(w31::sim::Journal().empty());
  }
}

TEST_F(Callback, HandOverOnChannelOneLeavesChannelZeroAlone) {
  const FarPtr<uint8_t> next = Place(buffers, 900, {70, 71, 72, 73, 74});
  rec->nxtchan1buf = next;
  // Index 3 of 5: the block reads indexes 3, 4, 0, 1 and leaves the position at 2.
  rec->nxtchan1ptr = HugeAdd(next, 3);  // mid-buffer start
  rec->nxtchan1buflen = 5;
  rec->chan1update = 5;
  rec->nxtchan0buf = FarPtr<uint8_t>(0xDEAD);  // not pending: must stay untaken
  const MixerInfoStruct before = *rec;
  rec->wavehdr[0].dwFlags = WHDR_DONE | WHDR_PREPARED;
  // Every expected byte below is 0, since all four sums fall under the zero level: 1 + 73 - 128 =
  // -54.
  Call(WOM_DONE, rec.header(0));
  EXPECT_EQ(rec->chan1update, 0);
  EXPECT_EQ(rec->chan1buf, next);
  EXPECT_EQ(rec->chan1buflen, 5u);
  EXPECT_EQ(rec->chan1ptr, HugeAdd(next, 2)) << "73 74 70 71, then on the 72";
  EXPECT_EQ(rec->nxtchan1ptr, HugeAdd(next, 3)) << "the pending fields keep their values";
  EXPECT_EQ(rec->nxtchan1buflen, 5u);
  EXPECT_EQ(rec->chan0buf, before.chan0buf);
  EXPECT_EQ(rec->chan0buflen, before.chan0buflen);
  EXPECT_EQ(rec->chan0update, 0);
  // Channel 0 plays 1 2 3 4; channel 1 adds 73 74 70 71 around the zero level 128.
  EXPECT_EQ(std::vector<uint8_t>(rec.blockHost(0), rec.blockHost(0) + 4),
            (std::vector<uint8_t>{Clamp(1 + 73 - 128), Clamp(2 + 74 - 128), Clamp(3 + 70 - 128), Clamp(4 + 71 - 128)}));
}

TEST_F(Callback, HandOverOnChannelZeroWithAnyNonzeroFlag) {
  for (uint16_t flag : {uint16_t(1), uint16_t(0xFFFF)}) {
    const FarPtr<uint8_t> next = Place(buffers, 2000, {9, 8});
    rec->nxtchan0buf = next;
    rec->nxtchan0ptr = next;
    rec->nxtchan0buflen = 2;
    rec->chan0update = flag;
    const FarPtr<uint8_t> c1 = rec->chan1ptr;
    rec->wavehdr[1].dwFlags = WHDR_DONE | WHDR_PREPARED;
    // Header 1 makes block 1 the target. Channel 1 adds its single byte of 128, so 9 + 128 - 128
    // stays 9.
    Call(WOM_DONE, rec.header(1));
    EXPECT_EQ(rec->chan0update, 0);
    EXPECT_EQ(std::vector<uint8_t>(rec.blockHost(1), rec.blockHost(1) + 4), (std::vector<uint8_t>{9, 8, 9, 8}));
    EXPECT_EQ(rec->chan1ptr, c1);
    waveOutReset(rec->hwaveout);
  }
}

TEST_F(Callback, QueuesOnTheRecordsDeviceWithTheHeaderSize) {
  rec->wavehdr[0].dwFlags = WHDR_DONE | WHDR_PREPARED;  // 3
  rec->wavehdr[0].dwBufferLength = 4;
  rec->audioblklen = 3;  // whatever these hold, 32 goes to waveOutWrite
  rec->intflag = 1;
  w31::sim::ClearJournal();
  Call(WOM_DONE, rec.header(0), /*hwave=*/0x4321);
  EXPECT_EQ(
      w31::sim::Calls("waveOutWrite"),
      std::vector<std::string>{w31::sim::Format("waveOutWrite(0x%04X, 0x%08X, 32)", rec->hwaveout, rec.header(0).raw)});
  EXPECT_EQ(rec->wavehdr[0].dwFlags, WHDR_PREPARED | WHDR_INQUEUE) << "WHDR_DONE cleared before the write";
  EXPECT_EQ(rec->intflag, 1);
}

TEST_F(Callback, AForeignHeaderIsTreatedLikeTheRecordsOwn) {
  Segment other(64);
  auto* hdr = reinterpret_cast<WAVEHDR*>(other.host());
  const FarPtr<uint8_t> data = Place(buffers, 30000, {0, 0, 0, 0});
  hdr->lpData = data;
  hdr->dwBufferLength = 4;
  hdr->dwFlags = WHDR_DONE | WHDR_PREPARED;
  Call(WOM_DONE, FarPtr<WAVEHDR>(other.at(0).raw));
  EXPECT_EQ(rec->curblockptr, data);
  EXPECT_EQ(std::vector<uint8_t>(buffers.host(30000), buffers.host(30004)), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(hdr->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  // Without this the callback would queue the header again during the reset, and it would still be
  // queued when its segment is freed at the end of the body, before TearDown.
  rec->done = 1;
  waveOutReset(rec->hwaveout);  // hand it back while its memory is still there
  EXPECT_EQ(hdr->dwFlags, WHDR_PREPARED | WHDR_DONE);
}

TEST_F(Callback, AFailedWriteDropsTheBlockFromTheCycle) {
  rec->wavehdr[0].dwFlags = WHDR_DONE | WHDR_PREPARED;
  // The callback clears WHDR_DONE before it writes, and the failed write does not set
  // WHDR_INQUEUE, so only WHDR_PREPARED is left.
  w31::sim::FailNext("waveOutWrite");
  Call(WOM_DONE, rec.header(0));
  EXPECT_EQ(rec->wavehdr[0].dwFlags, WHDR_PREPARED) << "neither done nor queued";
  EXPECT_EQ(rec->intflag, 1);
}

// A host's side through waveprm.h's helpers: silence first, a hand-over
// refused while one is pending and taken by the next block, the read
// position as the callback leaves it, and both blocks back after the stop.
TEST_F(Callback, TheHostsHelpersPlaySilenceHandOverAndStop) {
  std::memset(rec->audblk, 0, sizeof rec->audblk);  // as GHND leaves them
  MixerFillSilence(&*rec);
  for (int b = 0; b < 2; ++b) {
    ASSERT_EQ(waveOutWrite(rec->hwaveout, rec.header(b), sizeof(WAVEHDR)), 0);
    EXPECT_FALSE(MixerBlockBack(&*rec, b));
  }
  const FarPtr<uint8_t> next = Place(buffers, 700, {140, 150, 160});
  EXPECT_TRUE(MixerHandOver(&*rec, 1, next, 3, HugeAdd(next, 1)));
  EXPECT_TRUE(MixerHandOverPending(&*rec, 1));
  EXPECT_FALSE(MixerHandOverPending(&*rec, 0));
  EXPECT_FALSE(MixerHandOver(&*rec, 1, buffers.at(0), 1, buffers.at(0))) << "one pending at a time";
  EXPECT_EQ(rec->nxtchan1buf, next) << "the refused one wrote nothing";
  ASSERT_TRUE(w31::sim::PlayNextBlock(rec->hwaveout));  // block 0 back: mixed with the new channel 1
  EXPECT_FALSE(MixerHandOverPending(&*rec, 1));
  EXPECT_EQ(MixerReadPosition(&*rec, 1), HugeAdd(next, 2)) << "150 160 140 150, then on the 160";
  EXPECT_EQ(MixerReadPosition(&*rec, 0), buffers.at(54));
  MixerStop(&*rec);
  // Two blocks are still queued at the stop: silent block 1 and block 0 as refilled above. Both
  // play out and are not queued again, which makes 12 bytes in all, the last four being 23 34 15
  // 26.
  ASSERT_TRUE(w31::sim::PlayNextBlock(rec->hwaveout));
  ASSERT_TRUE(w31::sim::PlayNextBlock(rec->hwaveout));
  EXPECT_FALSE(w31::sim::PlayNextBlock(rec->hwaveout)) << "nothing queued after the stop";
  EXPECT_TRUE(MixerBlockBack(&*rec, 0) && MixerBlockBack(&*rec, 1));
  const std::vector<uint8_t> played = w31::sim::PlayedBytes(rec->hwaveout);
  ASSERT_EQ(played.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(played.begin(), played.begin() + 8), std::vector<uint8_t>(8, 128)) << "silence first";
  EXPECT_EQ(
      std::vector<uint8_t>(played.begin() + 8, played.end()),
      (std::vector<uint8_t>{Clamp(1 + 150 - 128), Clamp(2 + 160 - 128), Clamp(3 + 140 - 128), Clamp(4 + 150 - 128)}));
}

TEST(TwinmixLifecycle, LibMainBuildsTheTableAndWepReleasesIt) {
  const uint32_t before = w31::SelectorsInUse();
  // The return value and the release must not depend on the code passed, so -7 is neither of the
  // named ones. Each round builds the table anew after the last WEP released it.
  for (int16_t param : {int16_t{WEP_FREE_DLL}, int16_t{WEP_SYSTEM_EXIT}, int16_t{-7}}) {
    EXPECT_EQ(LIBMAIN(0x1234, -1, 32767, LPSTR(0xFFFFFFFF)), 1);
    EXPECT_EQ(w31::SelectorsInUse(), before + 1);
    EXPECT_EQ(ResolveFar(SampleAddTable, 0x10000)[0x8080], 128);
    EXPECT_EQ(WEP(param), 1);
    EXPECT_EQ(w31::SelectorsInUse(), before) << param;
  }
  // WEP leaves the released table's address in place, so it is cleared before another test can use
  // it.
  SampleAddTable = FarPtr<uint8_t>();
}

}  // namespace
