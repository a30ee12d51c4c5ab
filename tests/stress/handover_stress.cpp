// One million hand-overs on the real interrupt path (the race of
// tests/twinmix/handover_race.h, long): every block must come wholly from one
// buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "stress.h"
#include "twinmix/handover_race.h"

namespace {

TEST(Stress, AMillionHandOversAndNoTornBlock) {
  twinmix_test::HandOverFigures figures;
  twinmix_test::RunHandOverRace({16, 1'000'000, 0, std::chrono::minutes(10),
                                 testing::TempDir() + "stress_handover_" + std::to_string(::getpid()) + ".wav"},
                                &figures);
  char text[160];
  std::snprintf(text, sizeof text, "%llu hand-overs in %.1f s, %llu blocks, 0 torn",
                static_cast<unsigned long long>(figures.handovers), figures.seconds,
                static_cast<unsigned long long>(figures.blocks));
  if (!testing::Test::HasFailure()) stress::Figures("hand-overs", text);
}

}  // namespace
