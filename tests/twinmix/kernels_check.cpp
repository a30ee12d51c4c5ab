// The mixer's kernels against the plain two-table loop, for a processor the
// test machine has not got: built with a cross compiler and run under
// qemu-user (an AArch64 build runs the NEON kernel). No test framework and
// only the mixer and the selector table linked in, so that nothing but a
// cross compiler's own libraries is needed.
//   kernels_check: exit 0 when every kernel this processor runs gives the
//   plain loop's bytes, writes nothing outside its stretch and reads nothing
//   outside its samples and tables (a read past them meets a page that
//   cannot be read, and the check dies).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "twinmix/twinmix_internal.h"
#include "twinmix/waveadd_internal.h"

FarPtr<uint8_t> SampleAddTable;  // the kernels take the sum table as an argument
const uint8_t* SampleAddHost;
uint32_t SampleAddBuilt;

namespace {

uint8_t g_sum[0x10000];

void PlainLoop(uint8_t* out, const uint8_t* s0, const uint8_t* s1, uint32_t n, const uint8_t* vol0,
               const uint8_t* vol1) {
  for (uint32_t k = 0; k < n; ++k) out[k] = g_sum[(uint32_t{vol1[s1[k]]} << 8) | vol0[s0[k]]];
}

int g_failures = 0;

// One stretch through kernel `run`, with guard bytes either side of the
// output; reports the first difference from the plain loop.
void Check(const char* name, MixRun run, const uint8_t* s0, const uint8_t* s1, uint32_t n, const uint8_t* vol0,
           const uint8_t* vol1, const char* what) {
  constexpr uint32_t kGuard = 64;
  std::vector<uint8_t> got(n + 2 * kGuard, 0xA5), want(n);
  run(got.data() + kGuard, s0, s1, n, vol0, vol1, g_sum);
  PlainLoop(want.data(), s0, s1, n, vol0, vol1);
  for (uint32_t k = 0; k < kGuard; ++k) {
    if (got[k] != 0xA5 || got[kGuard + n + k] != 0xA5) {
      std::printf("FAILED %s, %s, n %u: wrote outside its stretch\n", name, what, n);
      ++g_failures;
      return;
    }
  }
  if (std::memcmp(got.data() + kGuard, want.data(), n) != 0) {
    uint32_t k = 0;
    while (got[kGuard + k] == want[k]) ++k;
    std::printf("FAILED %s, %s, n %u: byte %u is %u, the plain loop gives %u\n", name, what, n, k, got[kGuard + k],
                want[k]);
    ++g_failures;
  }
}

// n bytes between two pages that cannot be touched, at the start of the
// space between them or at its end.
class Guarded {
 public:
  Guarded(const uint8_t* bytes, size_t n, bool atEnd) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    span_ = (n + page - 1) / page * page + 2 * page;
    base_ = static_cast<uint8_t*>(::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      std::perror("mmap");
      std::exit(2);
    }
    ::mprotect(base_, page, PROT_NONE);
    ::mprotect(base_ + span_ - page, page, PROT_NONE);
    at_ = atEnd ? base_ + span_ - page - n : base_ + page;
    std::memcpy(at_, bytes, n);
  }
  ~Guarded() { ::munmap(base_, span_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  const uint8_t* data() const { return at_; }

 private:
  uint8_t* base_;
  uint8_t* at_;
  size_t span_;
};

}  // namespace

int main() {
  for (int m1 = 0; m1 < 256; ++m1)
    for (int m0 = 0; m0 < 256; ++m0) {
      const int v = m0 + m1 - 128;
      g_sum[m1 << 8 | m0] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  std::mt19937 rng(7);
  // Volume tables: identity, silence, the extremes, a host's 60%, random.
  std::vector<std::vector<uint8_t>> tables(6, std::vector<uint8_t>(256));
  for (int s = 0; s < 256; ++s) {
    tables[0][s] = static_cast<uint8_t>(s);
    tables[1][s] = 128;
    tables[2][s] = s & 1 ? 255 : 0;
    tables[3][s] = static_cast<uint8_t>(128 + (s - 128) * 60 / 100);
    tables[4][s] = static_cast<uint8_t>(rng());
    tables[5][s] = static_cast<uint8_t>(255 - s);
  }
  // Every pair of samples, in a stretch of 65,536 bytes.
  std::vector<uint8_t> all0(0x10000), all1(0x10000), noise0(0x10100), noise1(0x10100);
  for (uint32_t k = 0; k < 0x10000; ++k) {
    all0[k] = static_cast<uint8_t>(k);
    all1[k] = static_cast<uint8_t>(k >> 8);
  }
  for (auto& b : noise0) b = static_cast<uint8_t>(rng());
  for (auto& b : noise1) b = static_cast<uint8_t>(rng());

  std::string names;
  int kernels = 0;
  for (uint8_t kernel = 0; kernel < MIX_KERNELS; ++kernel) {
    if (!MixKernelSupported(kernel)) continue;
    const char* name = MixKernelName(kernel);
    const MixRun run = MixKernelRun(kernel);
    names += names.empty() ? name : std::string(" ") + name;
    ++kernels;
    for (size_t a = 0; a < tables.size(); ++a)
      for (size_t b = 0; b < tables.size(); ++b)
        Check(name, run, all0.data(), all1.data(), 0x10000, tables[a].data(), tables[b].data(), "every sample pair");
    // Lengths around the vector widths and a whole block, at every alignment
    // of the samples within 64 bytes.
    const uint32_t kLengths[] = {1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 3675};
    for (uint32_t n : kLengths) {
      for (uint32_t at = 0; at < 64; ++at)
        Check(name, run, noise0.data() + at, noise1.data() + (at * 7) % 64, n, tables[4].data(), tables[3].data(),
              "noise");
      // The samples and the tables against unreadable pages, after and before.
      for (const bool atEnd : {true, false}) {
        const Guarded g0(noise0.data(), n, atEnd), g1(noise1.data() + 5, n, atEnd);
        const Guarded v0(tables[4].data(), 256, atEnd), v1(tables[3].data(), 256, atEnd);
        Check(name, run, g0.data(), g1.data(), n, v0.data(), v1.data(), atEnd ? "ending at a page" : "from a page");
      }
    }
  }
  std::printf("mixer kernels checked: %s (chosen at load: %s)\n", names.c_str(), MixKernelName(MixPath));
  if (kernels < 2) {
    std::printf("FAILED: no vector kernel runs on this processor\n");
    return 1;
  }
  if (g_failures) return 1;
  std::printf("all match the plain loop\n");
  return 0;
}
