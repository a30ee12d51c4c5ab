// The profiler on the simulated timer and message box, freshly loaded.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "backends/sim/sim_internal.h"
#include "support/process.h"
#include "w31/mmsystem.h"
#include "rungauge/rungauge_internal.h"
#include "w31/user.h"

namespace rungauge_test {

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override {
    w31::sim::Reset();
    ASSERT_TRUE(w31::mm::SelectTimerDriver("sim"));
    ASSERT_TRUE(w31::user::SelectMessageBoxDriver("sim"));
    w31::sim::SetTimerCaps(1, 65535);
    // As at load: the globals as the start-up leaves them, then LIBMAIN.
    ClearToLoadState();
    ASSERT_EQ(LIBMAIN(0x1234, 0, 0, LPSTR{}), 1);
    w31::sim::ClearJournal();
  }
  void TearDown() override { WEP(WEP_FREE_DLL); }

  static void Tick(uint32_t n = 1) { w31::sim::FireTimers(n); }
  static std::vector<std::string> Journal() { return w31::sim::Journal(); }
  static std::string Overflow() {
    return "MessageBox(0x0000, \"Code Region Stack Overflow: Profiling Terminated\", \"Run Gauge\", 0x0000)";
  }
  static std::string Underflow() {
    return "MessageBox(0x0000, \"Code Region Stack Underflow: Profiling Terminated\", \"Run Gauge\", 0x0000)";
  }
};

using testing_support::ReadFile;

}  // namespace rungauge_test
