// A fuzz input read as a stream of little-endian fields; past its end every
// field reads as zero, so any byte string is a complete input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool Empty() const { return p_ == end_; }
  uint8_t U8() { return p_ == end_ ? 0 : *p_++; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // Up to n bytes, fewer where the input ends.
  std::string Bytes(size_t n) {
    const size_t k = n < static_cast<size_t>(end_ - p_) ? n : static_cast<size_t>(end_ - p_);
    std::string s(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A harness has no test to fail: a scratch directory it cannot make
// (testing_support::ScratchDir) ends the run.
[[noreturn]] inline void Abort(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace fuzz
