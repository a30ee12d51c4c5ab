// The sum table and the block mixer: net effect, wraps, volume tables, a
// differential test against the plain loop, and records outside the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "twinmix/fixture.h"

namespace {

using namespace twinmix_test;

// Checks the 256 by 256 saturating sum table and the block mixer that reads through it. Most tests
// set up a Record, call MixSampleBlocks and compare the output and the read positions with
// hand-worked values, with Clamp, or with ReferenceMixSampleBlocks run on a second record. Tests
// that loop over MixPaths write the global MixPath to force one kernel at a time, and MixPaths
// restores it when it goes. SampleAddTable is global too: SumTable loads and clears it around a
// test, and the test that loads it through LIBMAIN clears it by hand.
class Mixer : public ::testing::Test {
 protected:
  SumTable table;
  Record rec;
  Segment buffers;
  // Reads block 0, where the Record's constructor points curblockptr. A test that aims the output
  // elsewhere has to read it there.
  std::vector<uint8_t> Out(uint32_t n) const { return {rec.blockHost(0), rec.blockHost(0) + n}; }
};

TEST(SampleAddTable, EveryEntryIsTheSaturatedSum) {
  SumTable table;
  ASSERT_EQ(SampleAddTable.offset(), 0);
  const uint8_t* t = ResolveFar(SampleAddTable, 0x10000);
  int low = 0, high = 0;
  for (int row = 0; row < 256; ++row) {
    for (int col = 0; col < 256; ++col) {
      ASSERT_EQ(t[row * 256 + col], Clamp(row + col - 128)) << row << "," << col;
      ASSERT_EQ(t[row * 256 + col], t[col * 256 + row]);
      low += row + col < 128;
      high += row + col > 383;
    }
  }
  // Sums 0 to 127 clamp to 0, which is 128 * 129 / 2 = 8256 pairs; sums 384 to 510 clamp to 255,
  // which is 127 * 128 / 2 = 8128 pairs. Sums of 128 and 383 reach 0 and 255 without clamping and
  // are not counted.
  EXPECT_EQ(low, 8256);
  EXPECT_EQ(high, 8128);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[0xFFFF], 255);
  EXPECT_EQ(t[0x00FF], 127);
  EXPECT_EQ(t[0xFF00], 127);
  EXPECT_EQ(t[0x8080], 128);
}

TEST_F(Mixer, ThreeSampleLoopAgainstASilentByte) {
  // 10 20 30 with the read position on the 20; block of 5.
  const FarPtr<uint8_t> b = Place(buffers, 100, {10, 20, 30});
  // From index 1, five steps lead to 6, a multiple of 3, so the position ends at the start.
  // Channel 1's single byte of 128 adds nothing and wraps onto itself at each step.
  rec.SetChannel(0, b, 3, HugeAdd(b, 1));
  rec->audioblklen = 5;
  MixSampleBlocks(rec.far());
  EXPECT_EQ(Out(5), (std::vector<uint8_t>{20, 30, 10, 20, 30}));
  EXPECT_EQ(rec->chan0ptr, b) << "back at its buffer start";
  EXPECT_EQ(rec->chan1ptr.offset(), offsetof(MixerInfoStruct, nullbuf));
  EXPECT_EQ(rec->chan1ptr.selector(), rec.far().selector());
}

struct PairCase {
  uint8_t s0, s1, out;
};

// The pairs sit on both sides of the clamps: 100 + 28 - 128 is exactly 0 and 99 + 28 - 128 is -1,
// while 200 + 183 - 128 is exactly 255 and 200 + 200 - 128 is 272.
TEST_F(Mixer, SamplePairs) {
  for (PairCase c : {PairCase{255, 255, 255},
                     {0, 0, 0},
                     {200, 200, 255},
                     {0, 255, 127},
                     {128, 77, 77},
                     {77, 128, 77},
                     {100, 28, 0},
                     {99, 28, 0},
                     {255, 128, 255},
                     {200, 183, 255}}) {
    rec.SetChannel(0, Place(buffers, 0, {c.s0}), 1, buffers.at(0));
    rec.SetChannel(1, Place(buffers, 1, {c.s1}), 1, buffers.at(1));
    rec->audioblklen = 3;
    MixSampleBlocks(rec.far());
    EXPECT_EQ(Out(3), std::vector<uint8_t>(3, c.out)) << int(c.s0) << " + " << int(c.s1);
  }
}

TEST_F(Mixer, BufferEndingAtTheSegmentEnd) {
  // Start 65534, length 2, read position on 65535: 65535, 65534, 65535, ...
  buffers.host(65534)[0] = 1;
  buffers.host(65535)[0] = 2;
  // The buffer's end is 65534 + 2 = 65536, which does not fit in 16 bits. Cut to 16 bits it would
  // be 0, and every position would seem to be past it.
  rec.SetChannel(0, buffers.at(65534), 2, buffers.at(65535));
  for (uint32_t n : {1u, 2u, 7u}) {
    // Put back each round, because the round before may have moved it. An odd number of steps ends
    // on 65534 and an even number on 65535.
    rec->chan0ptr = buffers.at(65535);
    rec->audioblklen = n;
    MixSampleBlocks(rec.far());
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(rec.blockHost(0)[k], k % 2 ? 1 : 2) << n << ":" << k;
    EXPECT_EQ(rec->chan0ptr.offset(), n % 2 ? 65534 : 65535) << n;
  }
}

TEST_F(Mixer, VolumeTablesMapEachChannel) {
  // Channel 1 muted by a table of 128: the output is channel 0's mapped samples.
  std::memset(rec.vol(1), 128, 256);
  // The reversed table tells mapped samples from raw ones: sample 0 has to come out as 255.
  for (int s = 0; s < 256; ++s) rec.vol(0)[s] = static_cast<uint8_t>(255 - s);
  std::vector<uint8_t> ramp(256);
  for (int s = 0; s < 256; ++s) ramp[s] = static_cast<uint8_t>(s);
  rec.SetChannel(0, Place(buffers, 7, ramp), 256, buffers.at(7));
  rec.SetChannel(1, Place(buffers, 400, ramp), 256, buffers.at(400));
  rec->audioblklen = 256;
  MixSampleBlocks(rec.far());
  for (int s = 0; s < 256; ++s) ASSERT_EQ(rec.blockHost(0)[s], 255 - s) << s;
}

TEST_F(Mixer, WritesExactlyTheBlockLength) {
  // 0xEE marks bytes not written, so a mixer that stored more than the one byte asked for would
  // show in byte 1.
  std::memset(rec.blockHost(0), 0xEE, AUDIOBLKSIZE);
  rec.SetChannel(0, Place(buffers, 0, {1, 2, 3, 4}), 4, buffers.at(3));
  rec->audioblklen = 1;
  MixSampleBlocks(rec.far());
  EXPECT_EQ(rec.blockHost(0)[0], 4);
  EXPECT_EQ(rec.blockHost(0)[1], 0xEE);
  EXPECT_EQ(rec->chan0ptr, buffers.at(0)) << "one step from the last byte goes back to the start";
}

TEST_F(Mixer, AllSamplePairsThroughRandomVolumeTables) {
  // 65,536 output bytes: byte k mixes channel 0 sample k & 255 with channel 1
  // sample k >> 8.
  Segment c0, c1;
  Segment out(0x10000);
  for (uint32_t k = 0; k < 0x10000; ++k) {
    c0.host()[k] = static_cast<uint8_t>(k);
    c1.host()[k] = static_cast<uint8_t>(k >> 8);
  }
  std::mt19937 rng(7);
  MixPaths paths;
  std::printf("[  kernels ] %s (chosen at load: %s)\n", paths.names().c_str(), MixKernelName(paths.loaded()));
  for (uint8_t kernel : paths.all())
    for (int round = 0; round < 2; ++round) {
      MixPath = kernel;
      for (int s = 0; s < 256; ++s) {  // identity first, then random
        rec.vol(0)[s] = static_cast<uint8_t>(round ? rng() : s);
        rec.vol(1)[s] = static_cast<uint8_t>(round ? rng() : s);
      }
      rec.SetChannel(0, c0.at(0), 0x10000, c0.at(0));
      rec.SetChannel(1, c1.at(0), 0x10000, c1.at(0));
      // The output gets a segment of its own, since 65,536 bytes do not fit in the record's block.
      rec->curblockptr = out.at(0);
      rec->audioblklen = 0x10000;
      MixSampleBlocks(rec.far());
      for (uint32_t k = 0; k < 0x10000; ++k)
        ASSERT_EQ(out.host()[k], Clamp(rec.vol(0)[k & 255] + rec.vol(1)[k >> 8] - 128))
            << MixKernelName(kernel) << " " << round << ":" << k;
      // The buffer fills its segment, so after 65,536 steps the position reaches the end at
      // 0x10000 and wraps to offset 0.
      EXPECT_EQ(rec->chan0ptr, c0.at(0));
    }
}

TEST_F(Mixer, MatchesThePlainLoopOnRandomRecords) {
  std::mt19937 rng(1234);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  Segment seg0, seg1, tables;
  for (uint32_t k = 0; k < 0x10000; ++k) {
    seg0.host()[k] = static_cast<uint8_t>(rng());
    seg1.host()[k] = static_cast<uint8_t>(rng());
    tables.host()[k] = static_cast<uint8_t>(rng());
  }
  // Makes a valid buffer and read position in one of four shapes. Start plus length never passes
  // 0x10000 and the position stays inside the buffer, because a record outside these limits gives
  // silence and not a mix. A length of 0x10000 leaves 0 as the only start.
  auto channel = [&](const Segment& seg, int kind, FarPtr<uint8_t>* buf, uint32_t* len, FarPtr<uint8_t>* ptr) {
    uint32_t start;
    switch (kind) {
      case 0:
        *len = 1;
        start = pick(0, 0xFFFF);
        break;  // one-byte buffer
      case 1:
        *len = pick(1, 5000);
        start = 0x10000 - *len;
        break;  // ends at the segment end
      case 2:
        *len = pick(1, 64);
        start = pick(0, 0x10000 - *len);
        break;  // shorter than most blocks
      default:
        *len = pick(1, 0x10000);
        start = pick(0, 0x10000 - *len);
        break;
    }
    *buf = seg.at(static_cast<uint16_t>(start));
    *ptr = seg.at(static_cast<uint16_t>(start + pick(0, *len - 1)));
  };
  // Block lengths around each kernel's vector width first, then at random.
  const uint32_t kLengths[] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, AUDIOBLKSIZE};
  constexpr int kRecords = 4000;
  Record ref;
  MixPaths paths;
  std::vector<int> ran(MIX_KERNELS);
  for (int i = 0; i < kRecords; ++i) {
    // The kernels take turns by record number, and ran counts the records of each under its kernel
    // number.
    MixPath = paths.all()[i % paths.all().size()];
    ++ran[MixPath];
    FarPtr<uint8_t> b0, p0, b1, p1;
    uint32_t l0, l1;
    channel(seg0, static_cast<int>(pick(0, 3)), &b0, &l0, &p0);
    channel(seg1, static_cast<int>(pick(0, 3)), &b1, &l1, &p1);
    constexpr int kFixed = sizeof kLengths / sizeof kLengths[0];
    // The first 8 * 15 = 120 records use the fixed lengths, eight in a row for each: records 0 to
    // 7 have length 1, records 8 to 15 length 2. That lets successive kernels meet the same
    // length.
    const uint32_t n = i < 8 * kFixed ? kLengths[i / 8] : pick(1, AUDIOBLKSIZE);
    // At most 0xFF00, so that a table's last entry, 255 further on, stays within offset 0xFFFF.
    // Both tables lie in one segment, since the plain loop reads both through channel 0's
    // selector.
    const uint16_t v0 = static_cast<uint16_t>(pick(0, 0xFF00)), v1 = static_cast<uint16_t>(pick(0, 0xFF00));
    // Both records read the same samples and tables but write to their own blocks, so the second
    // mix starts from the same input as the first.
    for (Record* r : {&rec, &ref}) {
      r->SetChannel(0, b0, l0, p0);
      r->SetChannel(1, b1, l1, p1);
      (*r)->audioblklen = n;
      (*r)->chan0volptr = tables.at(v0);  // odd offsets as often as even
      (*r)->chan1volptr = tables.at(v1);
      (*r)->curblockptr = r->block(i % 2);
    }
    MixSampleBlocks(rec.far());
    ReferenceMixSampleBlocks(ref.far());
    ASSERT_EQ(0, std::memcmp(rec.blockHost(i % 2), ref.blockHost(i % 2), n))
        << "record " << i << ", n " << n << ", " << MixKernelName(MixPath);
    ASSERT_EQ(rec->chan0ptr, ref->chan0ptr) << i << ", " << MixKernelName(MixPath);
    ASSERT_EQ(rec->chan1ptr, ref->chan1ptr) << i << ", " << MixKernelName(MixPath);
  }
  for (uint8_t k : paths.all()) std::printf("[  kernels ] %s: %d records\n", MixKernelName(k), ran[k]);
}

// Every length around the point below which blocks and stretches go
// through the two-table loop, through every kernel at its own point: a
// whole block of that length, and a stretch of that length where channel 0
// (then channel 1) wraps inside a longer block, before and after the wrap.
TEST_F(Mixer, EveryLengthAroundEachKernelsCrossoverMatchesThePlainLoop) {
  std::mt19937 rng(77);
  Segment seg0, seg1;
  for (uint32_t k = 0; k < 0x10000; ++k) {
    seg0.host()[k] = static_cast<uint8_t>(rng());
    seg1.host()[k] = static_cast<uint8_t>(rng());
  }
  for (int s = 0; s < 256; ++s) {
    rec.vol(0)[s] = static_cast<uint8_t>(rng());
    rec.vol(1)[s] = static_cast<uint8_t>(rng());
  }
  Record ref;
  // Without these copies the reference would mix through the identity tables from its constructor
  // and differ for reasons that have nothing to do with the kernel.
  std::memcpy(ref.vol(0), rec.vol(0), 256);
  std::memcpy(ref.vol(1), rec.vol(1), 256);
  struct Case {
    const char* what;
    uint32_t n;
    uint32_t block, len0, at0, len1, at1;  // at: the read position's distance from the buffer start
  };
  MixPaths paths;
  for (uint8_t kernel : paths.all()) {
    MixPath = kernel;
    // At least 64 either way, so that every vector width's tail comes in too.
    const uint32_t most = std::max(2 * MixKernelScalarBelow(kernel) + 1, 65u);
    // Even the longest n leaves the crossover length plus 5 bytes on the other side of the wrap,
    // enough to go through the kernel itself. With a crossover of 16, most is 65 and block is 86,
    // which leaves 21.
    const uint32_t block = most + MixKernelScalarBelow(kernel) + 5;
    std::vector<Case> cases;
    for (uint32_t n = 1; n <= most; ++n) {
      cases.push_back({"a block of n", n, n, 5000, 100, 7000, 200});
      // Starting at 3000 - n leaves exactly n samples before channel 0 wraps. The fourth case
      // starts block - n before the wrap instead, so that n bytes follow it. The other channel's
      // buffer is long, to keep its own wrap out of the way.
      cases.push_back({"channel 0 wraps after n", n, block, 3000, 3000 - n, 7000, 200});
      cases.push_back({"channel 1 wraps after n", n, block, 5000, 100, 900, 900 - n});
      cases.push_back({"channel 0 wraps n before the end", n, block, 3000, 3000 - (block - n), 7000, 200});
    }
    for (const Case& c : cases) {
      for (Record* r : {&rec, &ref}) {
        r->SetChannel(0, seg0.at(10), c.len0, seg0.at(static_cast<uint16_t>(10 + c.at0)));
        r->SetChannel(1, seg1.at(20), c.len1, seg1.at(static_cast<uint16_t>(20 + c.at1)));
        (*r)->audioblklen = c.block;
        (*r)->curblockptr = r->block(0);
      }
      MixSampleBlocks(rec.far());
      ReferenceMixSampleBlocks(ref.far());
      ASSERT_EQ(0, std::memcmp(rec.blockHost(0), ref.blockHost(0), c.block))
          << c.what << ", n " << c.n << ", " << MixKernelName(kernel);
      ASSERT_EQ(rec->chan0ptr, ref->chan0ptr) << c.what << ", n " << c.n << ", " << MixKernelName(kernel);
      ASSERT_EQ(rec->chan1ptr, ref->chan1ptr) << c.what << ", n " << c.n << ", " << MixKernelName(kernel);
    }
  }
}

// An output block over memory it is mixed from comes out as byte after byte:
// each byte's samples are read before the byte is stored.
TEST_F(Mixer, BlockOverAChannelGoesByteAfterByte) {
  // The channel starts one byte before the block: every byte stored is the
  // next byte's sample, so the first sample repeats.
  const uint16_t kBlockAt = 1000;
  std::vector<uint8_t> ramp(200);
  // Neighbouring samples differ by 7, so a kernel that loaded several samples before storing any
  // would give 10 17 24 and not a run of 10.
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<uint8_t>(10 + 7 * k);
  MixPaths paths;
  for (uint8_t kernel : paths.all()) {
    MixPath = kernel;
    // Written again for every kernel, because the mix before it overwrote the samples.
    rec.SetChannel(0, Place(buffers, kBlockAt - 1, ramp), 200, buffers.at(kBlockAt - 1));
    rec->curblockptr = buffers.at(kBlockAt);
    rec->audioblklen = 150;
    MixSampleBlocks(rec.far());
    EXPECT_EQ(std::vector<uint8_t>(buffers.host(kBlockAt), buffers.host(kBlockAt + 150)), std::vector<uint8_t>(150, 10))
        << MixKernelName(kernel);
    EXPECT_EQ(rec->chan0ptr.offset(), kBlockAt - 1 + 150) << MixKernelName(kernel);
  }
}

// Channel 1 is not described here because the test keeps it in another segment, where it cannot
// overlap the block.
struct OverlapCase {
  const char* what;
  uint16_t block;  // the output block, in the segment of everything below
  uint32_t count;
  uint16_t buf0, len0, pos0;  // channel 0
  int32_t vols;               // both volume tables (at vols and vols + 301), or -1: elsewhere
};

// A block of 3675 bytes at 1000 covers 1000 to 4674, so a table at 4674 shares its last byte.
// Table 1 is 256 bytes long at vols + 301: from 745 it ends on 1000, the block's first byte, and
// from 744 it ends on 999, just clear of it.
const OverlapCase kOverlaps[] = {
    {"channel 0 one byte before the block", 1000, 3675, 999, 4000, 999, -1},
    {"channel 0 one byte after the block", 1000, 3675, 1001, 4000, 1001, -1},
    {"channel 0 is the block, read from its middle", 1000, 3675, 1000, 3675, 2500, -1},
    {"block inside a short channel that wraps", 1010, 40, 1000, 30, 1020, -1},
    {"block ends on the channel's first byte", 1000, 100, 1099, 50, 1099, -1},
    {"block just before the channel", 1000, 100, 1100, 50, 1100, -1},
    {"volume tables inside the block", 1000, 3675, 8000, 4000, 8000, 2000},
    {"volume table starting on the block's last byte", 1000, 3675, 8000, 4000, 8001, 4674},
    {"volume table 1 ending on the block's first byte", 1000, 3675, 8000, 4000, 8001, 745 - 301},
    {"volume table 1 ending just before the block", 1000, 3675, 8000, 4000, 8001, 744 - 301},
};

TEST_F(Mixer, BlockOverWhatItMixesMatchesThePlainLoop) {
  std::mt19937 rng(99);
  std::vector<uint8_t> start(0x10000), other(0x10000);
  for (auto& b : start) b = static_cast<uint8_t>(rng());
  for (auto& b : other) b = static_cast<uint8_t>(rng());
  MixPaths paths;
  for (uint8_t kernel : paths.all()) {
    for (const OverlapCase& c : kOverlaps) {
      MixPath = kernel;
      // Index 0 goes through the mixer and index 1 through the plain loop. Both are made anew for
      // each case, since the output may overwrite the samples or tables it was mixed from.
      Record r[2];
      Segment shared[2], chan1[2];
      for (int m = 0; m < 2; ++m) {
        std::memcpy(shared[m].host(), start.data(), start.size());
        std::memcpy(chan1[m].host(), other.data(), other.size());
        r[m].SetChannel(0, shared[m].at(c.buf0), c.len0, shared[m].at(c.pos0));
        // This buffer ends at 3500, so channel 1 wraps after 600 bytes. In a block of 3675 it
        // wraps again after 3600 and stops at 575.
        r[m].SetChannel(1, chan1[m].at(500), 3000, chan1[m].at(2900));
        r[m]->curblockptr = shared[m].at(c.block);
        r[m]->audioblklen = c.count;
        if (c.vols >= 0) {
          r[m]->chan0volptr = shared[m].at(static_cast<uint16_t>(c.vols));
          r[m]->chan1volptr = shared[m].at(static_cast<uint16_t>(c.vols + 301));
        }
      }
      MixSampleBlocks(r[0].far());
      ReferenceMixSampleBlocks(r[1].far());
      // The whole segment is compared, which also shows any byte written outside the block.
      ASSERT_EQ(0, std::memcmp(shared[0].host(), shared[1].host(), 0x10000)) << c.what << ", " << MixKernelName(kernel);
      // Only the offsets are compared, as the two records' buffers lie under different selectors.
      EXPECT_EQ(r[0]->chan0ptr.offset(), r[1]->chan0ptr.offset()) << c.what << ", " << MixKernelName(kernel);
      EXPECT_EQ(r[0]->chan1ptr.offset(), r[1]->chan1ptr.offset()) << c.what << ", " << MixKernelName(kernel);
    }
  }
}

// Records outside the rules: checked once, never read or written past a
// selector's limit (AddressSanitizer watches the host side).
struct Places {
  Segment s;             // a whole segment
  Segment small{100};    // a block of 100 bytes
  Segment big{0x20000};  // two tiles: its first selector reaches past offset 65535
};

// A present selector with low bits other than the table's own.
FarPtr<uint8_t> OtherLowBits(FarPtr<uint8_t> p) {
  // Keeps the selector's index and sets its low three bits to 3: 0x1237 becomes 0x1233.
  return FarPtr<uint8_t>(static_cast<uint16_t>((p.selector() & ~7) | 3), p.offset());
}

// One way to break a valid record. With a bad channel or volume table the output block can still
// be written, so it gets silence; with a bad length or output block nothing may be written at all.
struct BadCase {
  const char* what;
  void (*spoil)(Record&, Places&);
  bool blockWritten;  // silence written (true) or nothing at all (false)
};

// Several entries miss a limit narrowly: a buffer of 5 at offset 10 ends at 14, so position 15 is
// one too far, and 0x20 bytes from 0xFFF0 would end 16 bytes past the segment.
const BadCase kBadCases[] = {
    {"channel 0 length 0", [](Record& r, Places&) { r->chan0buflen = 0; }, true},
    {"channel 1 read position before its buffer",
     [](Record& r, Places& p) { r.SetChannel(1, p.s.at(10), 5, p.s.at(9)); }, true},
    {"channel 0 read position at its buffer end",
     [](Record& r, Places& p) { r.SetChannel(0, p.s.at(10), 5, p.s.at(15)); }, true},
    {"channel 1 buffer past the segment end",
     [](Record& r, Places& p) { r.SetChannel(1, p.s.at(0xFFF0), 0x20, p.s.at(0xFFF0)); }, true},
    {"channel 0 buffer past its block",
     [](Record& r, Places& p) { r.SetChannel(0, p.small.at(0), 200, p.small.at(0)); }, true},
    {"channel 1 selector not present",
     [](Record& r, Places&) { r.SetChannel(1, FarPtr<uint8_t>(0x7FF7, 0), 4, FarPtr<uint8_t>(0x7FF7, 0)); }, true},
    {"volume table wrapping its offset",
     [](Record& r, Places& p) {
       r->chan0volptr = p.s.at(0);
       // The last entry would be at 0xFF01 + 255 = 0x10000, one past the highest 16-bit offset.
       r->chan1volptr = p.s.at(0xFF01);
     },
     true},
    {"volume table past its block", [](Record& r, Places& p) { r->chan0volptr = p.small.at(0); }, true},
    {"volume tables in an absent segment", [](Record& r, Places&) { r->chan0volptr = FarPtr<uint8_t>(0, 0x100); },
     true},
    {"channel 0 buffer past offset 65535 of a larger selector",
     [](Record& r, Places& p) { r.SetChannel(0, p.big.at(0xFFF0), 0x20, p.big.at(0xFFF0)); }, true},
    {"channel 1 selector with other low bits",
     [](Record& r, Places& p) { r.SetChannel(1, OtherLowBits(p.s.at(10)), 5, OtherLowBits(p.s.at(12))); }, true},
    {"volume table wrapping its offset in a larger selector",
     [](Record& r, Places& p) {
       r->chan0volptr = p.big.at(0);
       // The same wrap, but this selector's limit lies beyond offset 65535, so a check against the
       // limit alone would let it through.
       r->chan1volptr = p.big.at(0xFF01);
     },
     true},
    {"volume tables' selector with other low bits",
     [](Record& r, Places& p) {
       r->chan0volptr = OtherLowBits(p.s.at(0));
       r->chan1volptr = p.s.at(0x300);
     },
     true},
    {"block length 0", [](Record& r, Places&) { r->audioblklen = 0; }, false},
    {"output block past its segment", [](Record& r, Places&) { r->audioblklen = 0x10000; }, false},
    {"output block not present", [](Record& r, Places&) { r->curblockptr = FarPtr<uint8_t>(0x7FF7, 0); }, false},
    {"output block's selector with other low bits",
     [](Record& r, Places&) { r->curblockptr = OtherLowBits(r->curblockptr); }, false},
};

TEST_F(Mixer, RecordsOutsideTheRules) {
  for (const BadCase& c : kBadCases) {
    Record r;
    Places places;
    const FarPtr<uint8_t> b = Place(places.s, 0x4000, {10, 20, 30, 40});
    // The sums of these samples reach at most 30 + 40 = 70, so the record as it stands here would
    // mix to 0 throughout, which cannot be taken for the silence of 128.
    r.SetChannel(0, b, 4, HugeAdd(b, 2));
    r.SetChannel(1, b, 4, HugeAdd(b, 3));
    r->audioblklen = 100;
    std::memset(r.blockHost(0), 0xEE, AUDIOBLKSIZE);
    c.spoil(r, places);
    // Read after spoil, which may itself have moved the positions. A refused record must keep them
    // as the mixer found them.
    const FarPtr<uint8_t> p0 = r->chan0ptr, p1 = r->chan1ptr;
    MixSampleBlocks(r.far());
    const uint8_t expect = c.blockWritten ? 128 : 0xEE;
    // When nothing may be written the whole block is checked, because audioblklen may then be 0 or
    // larger than the block.
    const uint32_t n = c.blockWritten ? r->audioblklen : AUDIOBLKSIZE;
    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(r.blockHost(0)[k], expect) << c.what << " at " << k;
    EXPECT_EQ(r->chan0ptr, p0) << c.what;
    EXPECT_EQ(r->chan1ptr, p1) << c.what;
  }
}

// The mixer takes the table SampleAddTable holds, not the one it held when
// the library built it.
TEST_F(Mixer, ReadsTheTableSampleAddTableHolds) {
  Segment other;
  std::memcpy(other.host(), ResolveFar(SampleAddTable, 0x10000), 0x10000);
  other.host()[128 * 256 + 128] = 77;  // two silent samples
  rec->audioblklen = 4;
  const FarPtr<uint8_t> built = SampleAddTable;
  SampleAddTable = other.at(0);
  MixSampleBlocks(rec.far());
  // Put back at once, because SumTable's destructor deletes whatever SampleAddTable points to, and
  // that must be the built table and not this test's segment. The second mix gives 128 again, so
  // the changed table was not kept either.
  SampleAddTable = built;
  EXPECT_EQ(Out(4), std::vector<uint8_t>(4, 77));
  MixSampleBlocks(rec.far());
  EXPECT_EQ(Out(4), std::vector<uint8_t>(4, 128));
}

// WEP releases the table and leaves SampleAddTable as it stands: a block
// mixed after it is silence, and nothing released is read (AddressSanitizer
// watches).
TEST(MixerAfterWep, PlaysSilence) {
  ASSERT_EQ(LIBMAIN(0, 0, 0, LPSTR()), 1);
  ASSERT_EQ(WEP(0), 1);
  Record r;
  r->audioblklen = 8;
  std::memset(r.blockHost(0), 0xEE, 8);
  MixSampleBlocks(r.far());
  EXPECT_EQ(std::vector<uint8_t>(r.blockHost(0), r.blockHost(0) + 8), std::vector<uint8_t>(8, 128));
  // Clears the address WEP left behind, which would otherwise break the null check in the test
  // below.
  SampleAddTable = FarPtr<uint8_t>();
}

TEST(MixerWithoutTable, PlaysSilence) {
  Record r;
  r->audioblklen = 8;
  // Holds only if no earlier test left a table address behind, which is why the tests that load
  // one clear the pointer when they finish.
  ASSERT_TRUE(SampleAddTable.null());
  MixSampleBlocks(r.far());
  EXPECT_EQ(std::vector<uint8_t>(r.blockHost(0), r.blockHost(0) + 8), std::vector<uint8_t>(8, 128));
}

}  // namespace
