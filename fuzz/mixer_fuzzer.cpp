// libFuzzer harness for the block mixer. An input describes four memory
// regions and a mixer record whose far pointers point into them (or into the
// record itself, the sum table, an absent selector, null), with any lengths.
// Each region is one heap block of exactly its selector's size, so
// AddressSanitizer reports any read or write past a selector's limit.
//
// A record inside the mixer's rules is mixed by every kernel this processor
// has, each in its own copy of the memory, and must leave exactly the bytes
// and read positions that the plain loop leaves in another copy. A record
// outside them must leave silence in its block (or, with no addressable
// block, nothing at all) and change nothing else.
//
// Input layout (little-endian; missing bytes read as 0):
//   u64 content seed
//   4 x { u32 size code (the size is 1 + length % 0x18000), u8 content: 0 random, 1 ramp, 2 silence }
//   u32 audioblklen, u32 chan0buflen, u32 chan1buflen: length codes
//   (a length code's top two bits give its range: 0 -> 6 bits, 1 -> 12, 2 -> 17, 3 -> 32)
//   7 pointers: chan0buf chan0ptr chan1buf chan1ptr curblockptr chan0volptr chan1volptr,
//       each u8 where (low 3 bits: region 0-3, 4 the record, 5 the sum table,
//       6 an arbitrary selector, 7 null; bit 7 on a read position: offset
//       relative to its buffer's), u16 offset, and for 6 a u16 selector.
// The output block never points into the sum table, by its region or by an
// arbitrary selector that names it: both copies share the table.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/twinmix/fixture.h"
#include "w31/kernel.h"

namespace {

constexpr int kRegions = 4;
constexpr int kRecordRegion = 4;
constexpr int kSumTable = 5;
constexpr int kAnySelector = 6;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  template <typename T>
  T Get() {
    uint8_t b[sizeof(T)] = {};
    const size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
    std::memcpy(b, p_, n);
    p_ += n;
    left_ -= n;
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

uint32_t Length(uint32_t code) {
  switch (code >> 30) {
    case 0: return code & 0x3F;
    case 1: return code & 0xFFF;
    case 2: return code & 0x1FFFF;
    default: return code;
  }
}

struct PointerSpec {
  uint8_t where;
  uint16_t offset;
  uint16_t selector;
};

struct Spec {
  uint64_t seed;
  std::array<uint32_t, kRegions> size;
  std::array<uint8_t, kRegions> content;
  uint32_t count, len0, len1;
  PointerSpec ptr[7];  // chan0buf chan0ptr chan1buf chan1ptr curblockptr chan0volptr chan1volptr
};

Spec Parse(const uint8_t* data, size_t size) {
  Reader r(data, size);
  Spec s;
  s.seed = r.Get<uint64_t>();
  for (int i = 0; i < kRegions; ++i) {
    s.size[i] = 1 + Length(r.Get<uint32_t>()) % 0x18000;
    s.content[i] = r.Get<uint8_t>() % 3;
  }
  s.count = Length(r.Get<uint32_t>());
  s.len0 = Length(r.Get<uint32_t>());
  s.len1 = Length(r.Get<uint32_t>());
  for (PointerSpec& p : s.ptr) {
    p.where = r.Get<uint8_t>();
    p.offset = r.Get<uint16_t>();
    p.selector = (p.where & 7) == kAnySelector ? r.Get<uint16_t>() : 0;
  }
  return s;
}

// The record's far pointers, in the order of the input.
constexpr size_t kPointerFields[7] = {offsetof(MIXERINFO, chan0buf),    offsetof(MIXERINFO, chan0ptr),
                                      offsetof(MIXERINFO, chan1buf),    offsetof(MIXERINFO, chan1ptr),
                                      offsetof(MIXERINFO, curblockptr), offsetof(MIXERINFO, chan0volptr),
                                      offsetof(MIXERINFO, chan1volptr)};

// A region's first contents. Not traced for coverage (clang): its loop would
// otherwise take most of the time of an input.
#if defined(__clang__)
#define W31_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define W31_NO_COVERAGE
#endif
W31_NO_COVERAGE void Fill(uint8_t* p, uint32_t n, uint8_t content, uint64_t* x) {
  if (content == 2) {
    std::memset(p, 128, n);
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    *x = *x * 6364136223846793005u + 1442695040888963407u;
    p[k] = content == 0 ? static_cast<uint8_t>(*x >> 56) : static_cast<uint8_t>(k);
  }
}

using Bytes = std::array<std::vector<uint8_t>, kRegions + 1>;  // the regions, then the record

// One copy of the memory: the regions and the record, each behind its own
// selectors; the regions' bytes made from their description in the input, or copied. One copy lives
// at a time: the selector table hands each copy the same selectors, so
// copies that hold far pointers, or read them as samples, agree.
struct World {
  Bytes bytes;
  std::array<w31::HostSelector, kRegions + 1> sel;

  World(const Spec& s, const Bytes* from) {
    uint64_t x = s.seed;
    for (int i = 0; i < kRegions; ++i) {
      if (from) {
        bytes[i] = (*from)[i];
      } else {
        bytes[i].resize(s.size[i]);
        Fill(bytes[i].data(), s.size[i], s.content[i], &x);
      }
    }
    bytes[kRecordRegion].assign(sizeof(MixerInfoStruct), 0);
    for (int i = 0; i <= kRegions; ++i) {
      sel[i] = w31::HostSelector(bytes[i].data(), static_cast<uint32_t>(bytes[i].size()));
      if (!sel[i]) std::abort();  // the selector table is full: a leak in this harness
    }
    Put(offsetof(MIXERINFO, chan0buflen), s.len0);
    Put(offsetof(MIXERINFO, chan1buflen), s.len1);
    Put(offsetof(MIXERINFO, audioblklen), s.count);
    for (int f = 0; f < 7; ++f) {
      const PointerSpec& p = s.ptr[f];
      // A read position may be given relative to its buffer start.
      const bool relative = (f == 1 || f == 3) && (p.where & 0x80);
      const PointerSpec& q = relative ? s.ptr[f - 1] : p;
      const uint16_t offset =
          relative ? static_cast<uint16_t>(OFFSETOF(Get(kPointerFields[f - 1])) + p.offset) : p.offset;
      Put(kPointerFields[f], MAKELP(SelectorFor(q), offset));
    }
  }

  uint16_t SelectorFor(const PointerSpec& p) const {
    switch (p.where & 7) {
      case kRecordRegion: return sel[kRecordRegion].selector();
      case kSumTable: return SampleAddTable.selector();
      case kAnySelector: return p.selector;
      case 7: return 0;
      default: return sel[p.where & 3].selector();
    }
  }
  uint32_t Get(size_t field) const {
    uint32_t v;
    std::memcpy(&v, bytes[kRecordRegion].data() + field, 4);
    return v;
  }
  void Put(size_t field, uint32_t v) { std::memcpy(bytes[kRecordRegion].data() + field, &v, 4); }
  MixerInfoPtr far() const { return MixerInfoPtr(sel[kRecordRegion].selector(), 0); }
  std::array<uint16_t, kRegions + 1> selectors() const {
    std::array<uint16_t, kRegions + 1> s;
    for (int i = 0; i <= kRegions; ++i) s[i] = sel[i].selector();
    return s;
  }
};

// The mixer's rules as the record's writers keep them, checked through the
// layer's own out-of-line calls.
bool ChannelInRules(uint32_t buflen, uint32_t buf, uint32_t ptr) {
  const uint32_t start = OFFSETOF(buf), pos = OFFSETOF(ptr);
  return buflen >= 1 && uint64_t{start} + buflen <= 0x10000 && pos >= start && pos - start < buflen &&
         w31::RangeValid(SELECTOROF(ptr), start, buflen);
}

bool TableInRules(uint16_t sel, uint16_t offset) {
  return uint32_t{offset} + 256 <= 0x10000 && w31::RangeValid(sel, offset, 256);
}

// The first byte that differs, named, then abort (the finding).
void CheckSame(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, uint8_t kernel, int region) {
  if (got == want) return;
  size_t k = 0;
  while (k < got.size() && got[k] == want[k]) ++k;
  std::fprintf(stderr, "mixer_fuzzer: kernel %s, region %d, byte 0x%zx: 0x%02x where 0x%02x\n", MixKernelName(kernel),
               region, k, got[k], want[k]);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> table = [] {
    allocinitsampleaddtable();
    const uint8_t* t = ResolveFar(SampleAddTable, 0x10000);
    return std::vector<uint8_t>(t, t + 0x10000);
  }();
  static const twinmix_test::MixPaths paths;

  Spec spec = Parse(data, size);
  // The block stays out of the sum table, which both copies share: not
  // through its region, nor through an arbitrary selector that names it.
  PointerSpec& blockSpec = spec.ptr[4];
  if ((blockSpec.where & 7) == kSumTable ||
      ((blockSpec.where & 7) == kAnySelector && blockSpec.selector == SampleAddTable.selector()))
    blockSpec.where = 0;

  // What the bytes must be afterwards, in the regions and the record.
  Bytes initial, expected;
  std::array<uint16_t, kRegions + 1> selectors;
  {
    World expect(spec, nullptr);
    initial = expect.bytes;
    selectors = expect.selectors();
    const uint32_t count = expect.Get(offsetof(MIXERINFO, audioblklen));
    const uint32_t block = expect.Get(offsetof(MIXERINFO, curblockptr));
    const uint32_t vol0 = expect.Get(offsetof(MIXERINFO, chan0volptr));
    const uint32_t vol1 = expect.Get(offsetof(MIXERINFO, chan1volptr));
    const bool blockAddressable = count >= 1 && w31::RangeValid(SELECTOROF(block), OFFSETOF(block), count);
    const bool inRules = blockAddressable &&
                         ChannelInRules(spec.len0, expect.Get(offsetof(MIXERINFO, chan0buf)),
                                        expect.Get(offsetof(MIXERINFO, chan0ptr))) &&
                         ChannelInRules(spec.len1, expect.Get(offsetof(MIXERINFO, chan1buf)),
                                        expect.Get(offsetof(MIXERINFO, chan1ptr))) &&
                         TableInRules(SELECTOROF(vol0), OFFSETOF(vol0)) &&
                         TableInRules(SELECTOROF(vol0), OFFSETOF(vol1));
    if (inRules)
      twinmix_test::ReferenceMixSampleBlocks(expect.far());
    else if (blockAddressable)
      std::memset(w31::ResolveLinear(SELECTOROF(block), OFFSETOF(block), count), 128, count);
    expected = expect.bytes;
  }

  for (uint8_t kernel : paths.all()) {
    MixPath = kernel;
    World w(spec, &initial);
    if (w.selectors() != selectors) {
      std::fprintf(stderr, "mixer_fuzzer: the selector table gave another copy other selectors\n");
      std::abort();
    }
    MixSampleBlocks(w.far());
    for (int i = 0; i <= kRegions; ++i) CheckSame(w.bytes[i], expected[i], kernel, i);
  }
  if (std::memcmp(ResolveFar(SampleAddTable, 0x10000), table.data(), table.size()) != 0) {
    std::fprintf(stderr, "mixer_fuzzer: the sum table changed\n");
    std::abort();
  }
  return 0;
}
