// Records, buffers and tables in platform memory for the mixer tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "w31/kernel.h"
#include "twinmix/twinmix_internal.h"
#include "twinmix/waveadd_internal.h"

namespace twinmix_test {

// One block of platform memory (one segment unless size says otherwise).
class Segment {
 public:
  explicit Segment(uint32_t size = 0x10000) : h_(GlobalAlloc(GHND, size)), size_(size) {
    base_ = FarPtr<uint8_t>(GlobalLock(h_));
    host_ = ResolveFar(base_, size);
  }
  ~Segment() {
    GlobalUnlock(h_);
    GlobalFree(h_);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  FarPtr<uint8_t> at(uint16_t offset) const { return FarPtr<uint8_t>(base_.selector(), offset); }
  uint8_t* host(uint32_t offset = 0) const { return host_ + offset; }
  uint16_t selector() const { return base_.selector(); }
  uint32_t size() const { return size_; }

 private:
  HGLOBAL h_;
  uint32_t size_;
  FarPtr<uint8_t> base_;
  uint8_t* host_;
};

// A mixer record in its own platform memory, filled with a valid set-up:
// identity volume tables, both channels one byte of silence (nullbuf).
class Record {
 public:
  Record() : seg_(sizeof(MixerInfoStruct)), tables_(0x10000) {
    info_ = MixerInfoPtr(seg_.at(0).raw);
    m_ = ResolveFar(info_);
    for (int s = 0; s < 256; ++s) {
      tables_.host(kVol0)[s] = static_cast<uint8_t>(s);
      tables_.host(kVol1)[s] = static_cast<uint8_t>(s);
    }
    m_->chan0volptr = tables_.at(kVol0);
    m_->chan1volptr = tables_.at(kVol1);
    m_->nullbuf = 128;
    const FarPtr<uint8_t> nullbuf = seg_.at(offsetof(MixerInfoStruct, nullbuf));
    SetChannel(0, nullbuf, 1, nullbuf);
    SetChannel(1, nullbuf, 1, nullbuf);
    m_->audioblklen = 16;
    m_->curblockptr = block(0);
    for (int b = 0; b < 2; ++b) {
      m_->wavehdr[b].lpData = block(b);
      m_->wavehdr[b].dwBufferLength = 16;
    }
  }

  MixerInfoPtr far() const { return info_; }
  MixerInfoStruct* operator->() const { return m_; }
  MixerInfoStruct& operator*() const { return *m_; }
  FarPtr<uint8_t> block(int b) const {
    return seg_.at(static_cast<uint16_t>(offsetof(MixerInfoStruct, audblk) + b * AUDIOBLKSIZE));
  }
  uint8_t* blockHost(int b) const { return m_->audblk[b]; }
  FarPtr<WAVEHDR> header(int b) const {
    return FarPtr<WAVEHDR>(
        seg_.at(static_cast<uint16_t>(offsetof(MixerInfoStruct, wavehdr) + b * sizeof(WAVEHDR))).raw);
  }
  // The volume tables (channel 0's at an odd offset, channel 1's further on).
  uint8_t* vol(int ch) const { return tables_.host(ch ? kVol1 : kVol0); }

  void SetChannel(int ch, FarPtr<uint8_t> buf, uint32_t len, FarPtr<uint8_t> ptr) const {
    if (ch) {
      m_->chan1buf = buf;
      m_->chan1buflen = len;
      m_->chan1ptr = ptr;
    } else {
      m_->chan0buf = buf;
      m_->chan0buflen = len;
      m_->chan0ptr = ptr;
    }
  }
  std::vector<uint8_t> Bytes() const {
    const auto* p = reinterpret_cast<const uint8_t*>(m_);
    return {p, p + sizeof(MixerInfoStruct)};
  }

  static constexpr uint16_t kVol0 = 0x1001;
  static constexpr uint16_t kVol1 = 0x2345;

 private:
  Segment seg_;
  Segment tables_;
  MixerInfoPtr info_;
  MixerInfoStruct* m_;
};

// A channel buffer of the given bytes at a chosen offset of a segment.
inline FarPtr<uint8_t> Place(const Segment& seg, uint16_t offset, const std::vector<uint8_t>& bytes) {
  std::memcpy(seg.host(offset), bytes.data(), bytes.size());
  return seg.at(offset);
}

// The mixer written plainly, step by step: every byte read and written
// through its selector, as the routine was first written.
inline void ReferenceMixSampleBlocks(MixerInfoPtr infoptr) {
  auto* mi = static_cast<MIXERINFO*>(ResolveFar(infoptr.as<void>(), sizeof(MIXERINFO)));
  const uint32_t chan0start = OFFSETOF(mi->chan0buf);
  const uint32_t chan0max = chan0start + mi->chan0buflen;
  const uint32_t chan1start = OFFSETOF(mi->chan1buf);
  const uint32_t chan1max = chan1start + mi->chan1buflen;
  const uint16_t tgtsel = SELECTOROF(mi->curblockptr);
  uint32_t tgtptr = OFFSETOF(mi->curblockptr);
  const uint16_t volsel = SELECTOROF(mi->chan0volptr);
  const uint16_t vol0off = OFFSETOF(mi->chan0volptr);
  const uint16_t vol1off = OFFSETOF(mi->chan1volptr);
  const uint16_t sel0 = SELECTOROF(mi->chan0ptr);
  uint32_t pos0 = OFFSETOF(mi->chan0ptr);
  const uint16_t sel1 = SELECTOROF(mi->chan1ptr);
  uint32_t pos1 = OFFSETOF(mi->chan1ptr);
  uint32_t count = mi->audioblklen;
  auto byte = [](uint16_t sel, uint32_t off) { return static_cast<uint8_t*>(w31::ResolveLinear(sel, off, 1)); };
  do {
    const uint8_t s0 = *byte(sel0, pos0);
    const uint8_t m0 = *byte(volsel, static_cast<uint16_t>(vol0off + s0));
    const uint8_t s1 = *byte(sel1, pos1);
    const uint8_t m1 = *byte(volsel, static_cast<uint16_t>(vol1off + s1));
    *byte(tgtsel, tgtptr) = *byte(SampleAddTable.selector(), SampleAddTable.offset() + m1 * 256u + m0);
    if (++pos0 >= chan0max) pos0 = chan0start;
    if (++pos1 >= chan1max) pos1 = chan1start;
    ++tgtptr;
  } while (--count != 0);
  const auto p0 = static_cast<uint16_t>(pos0), p1 = static_cast<uint16_t>(pos1);
  std::memcpy(reinterpret_cast<uint8_t*>(mi) + offsetof(MIXERINFO, chan0ptr), &p0, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(mi) + offsetof(MIXERINFO, chan1ptr), &p1, 2);
}

// Loads the library's table for the length of a test.
struct SumTable {
  SumTable() { allocinitsampleaddtable(); }
  ~SumTable() {
    HugeArrayDelete(SampleAddTable);
    SampleAddTable = FarPtr<uint8_t>();
  }
};

// The mixer's kernels this processor runs, scalar first. Restores the
// choice made at load when it goes.
class MixPaths {
 public:
  MixPaths() : loaded_(MixPath) {
    for (uint8_t k = 0; k < MIX_KERNELS; ++k)
      if (MixKernelSupported(k)) all_.push_back(k);
  }
  ~MixPaths() { MixPath = loaded_; }
  MixPaths(const MixPaths&) = delete;
  MixPaths& operator=(const MixPaths&) = delete;

  const std::vector<uint8_t>& all() const { return all_; }
  uint8_t loaded() const { return loaded_; }
  // "scalar sse4.1 avx2": for the test output.
  std::string names() const {
    std::string s;
    for (uint8_t k : all_) {
      if (!s.empty()) s += ' ';
      s += MixKernelName(k);
    }
    return s;
  }

 private:
  uint8_t loaded_;
  std::vector<uint8_t> all_;
};

inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace twinmix_test
