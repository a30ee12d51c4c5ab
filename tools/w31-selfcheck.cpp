// A short self-check of the platform layer's memory model and interrupt
// facility: prints what it does, and at a surprise says on standard error
// which check failed and why, and exits 1.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "w31/interrupt.h"
#include "w31/kernel.h"

namespace {

// Check adds to this count and carries on, so one failure does not hide the results after it; main
// reads it only at the end, to choose the closing line and the exit status.
int g_failures = 0;
std::string g_first;  // the first failed check, and why when known

bool g_quiet = false;  // -q: only the failure's line, on standard error

// The report's lines, on standard output unless -q.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// The post-increment is zero only at the first failure, so g_first keeps that one's text and later
// failures just raise the count.
void Check(bool ok, const char* what, const std::string& why = {}) {
  Print("  %-58s %s\n", what, ok ? "ok" : "FAILED");
  if (ok) return;
  if (!g_failures++) g_first = why.empty() ? std::string(what) : std::string(what) + ": " + why;
}

void OnInterrupt(void* p) { ++*static_cast<int*>(p); }

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
  cli::Parser cmd("w31-selfcheck", "",
                  "Shows the platform layer's memory model and interrupt facility at work; exits 1 at a surprise.");
  cmd.Verbose("print nothing: a failed check is still one line on standard\nerror, and the exit status tells",
              "also say how long the check took, on standard error")
      .Footer(
          "The check takes well under a second: it shows no progress line. A signal ends it\n"
          "with one line (\"w31-selfcheck: stopped by SIGINT after 0.01 s; the check not\n"
          "finished\") and exit status 128 plus the signal's number.");
  cmd.Parse(argc, argv);
  // Set before the first Print, which reads it.
  g_quiet = cli::CurrentVerbosity() == cli::Verbosity::kQuiet;
  if (!g_quiet) cmd.NeedStandardOutput("the check's report");
  cli::EndOnSignal("the check not finished");
  const auto started = std::chrono::steady_clock::now();
  Print("w31 platform self-check\n");

  const uintptr_t ahshift =
      reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandle("KERNEL"), MAKEINTRESOURCE(KERNEL_ORD_AHSHIFT)));
  Print("KERNEL ordinal 113 (__AHSHIFT) = %lu, selector increment %u\n", static_cast<unsigned long>(ahshift),
        1u << ahshift);
  Check(ahshift == 3, "__AHSHIFT is 3");

  // 307200 bytes span five 64 KB tiles: four full ones take 262144, and the fifth holds the
  // remaining 45056. The loop below visits those five.
  const uint32_t size = 300 * 1024;  // a 640 x 480 picture needs this much
  HGLOBAL h = GlobalAlloc(GHND, size);
  FarPtr<uint8_t> p = FarPtr<uint8_t>(GlobalLock(h));
  Print("GlobalAlloc(GHND, %u) -> handle 0x%04X, locked at %04X:%04X\n", size, h, p.selector(), p.offset());
  for (uint16_t t = 0; t < 5; ++t) {
    uint32_t limit = 0;
    const uint16_t sel = static_cast<uint16_t>(p.selector() + t * kAhIncr);
    w31::SelectorLimit(sel, &limit);
    Print("  tile %u: selector 0x%04X, limit 0x%05X\n", t, sel, limit);
  }
  uint8_t* host = ResolveFar(p, size);
  // These two bytes sit on either side of the first 64 KB boundary. Their different values let the
  // check below tell the last byte of one tile from the first of the next.
  host[0xFFFF] = 0x11;
  host[0x10000] = 0x22;
  const FarPtr<uint8_t> last(p.selector(), 0xFFFF);
  const FarPtr<uint8_t> next = HugeAdd(last, 1);
  Print("huge pointer %04X:%04X + 1 = %04X:%04X\n", last.selector(), last.offset(), next.selector(), next.offset());
  Check(*ResolveFar(last) == 0x11 && *ResolveFar(next) == 0x22, "the carry reaches the next tile's first byte");
  Check(w31::ResolveLinear(p.selector(), 0x10000, 1) == host + 0x10000, "the first selector reaches past 64 KB");
  // Valid offsets run from 0 to size - 1, so offset size is the first one outside.
  Check(!w31::RangeValid(p.selector(), size, 1), "one byte past the block is refused");
  GlobalUnlock(h);
  // p still holds the freed block's selector; it is only queried here, not read through.
  Check(GlobalFree(h) == 0 && !FarValid(p), "GlobalFree releases every tile");

  // Declared before line, which holds its address, and so destroyed after it.
  int calls = 0;
  w31::irq::Line line(&OnInterrupt, &calls);
  int raised = 0;
  std::string why;
  {
    // Holds interrupts off until the closing brace, so calls must still be 0 at the check inside
    // the block and can be 2 only after it.
    w31::irq::Disable cli;
    for (int i = 0; i < 2; ++i) {
      if (line.Raise())
        ++raised;
      else
        why = "cannot raise an interrupt: " + w31::irq::FailureText(errno);
    }
    Check(calls == 0, "interrupts held off while disabled");
  }
  Print("interrupt callbacks after enabling: %d\n", calls);
  Check(raised == 2 && calls == 2, "both raised interrupts ran on this thread", why);

  // From here a signal's line must no longer say the check was unfinished.
  cli::EndOnSignal("the check finished, its report not all written");
  if (g_failures) {
    Print("self-check FAILED\n");
    // Flushed first so that the report precedes the failure line where both streams share a
    // terminal.
    std::fflush(stdout);
    // With three failures this prints the first one's text and " (and 2 more)".
    std::fprintf(stderr, "w31-selfcheck: %s%s\n", g_first.c_str(),
                 g_failures > 1 ? (" (and " + std::to_string(g_failures - 1) + " more)").c_str() : "");
    return EXIT_FAILURE;
  }
  Print("self-check passed\n");
  cli::Say(cli::Verbosity::kVerbose, "the check took %.3f s",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return EXIT_SUCCESS;
}
