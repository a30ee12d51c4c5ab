// The profiler as a host sees it: the shared library, linked, on the real
// timer. Runs serially: it measures time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "rungauge/rungauge.h"

namespace {

void Spin(std::chrono::milliseconds ms) {
  const auto until = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < until) {
  }
}

int Percent(const std::string& log, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(" " + name + R"( \[(\d{3})%\]: X*\r\n)"))) return -1;
  return std::stoi(m[1]);
}

TEST(RealTimer, TwoRegionsOfAThreeToSevenRunAndAnExactBudget) {
  _RGAUGEASSIGNREGIONNAME(1, "First");
  _RGAUGEASSIGNREGIONNAME(2, "Second");
  ASSERT_EQ(_RGAUGESTARTPROFILING(2, 1), 0);  // 2000 ticks of 1 ms
  _RGAUGECODEREGIONBEGIN(1);
  Spin(std::chrono::milliseconds(600));
  _RGAUGECODEREGIONEND();
  _RGAUGECODEREGIONBEGIN(2);
  Spin(std::chrono::milliseconds(1400));
  _RGAUGECODEREGIONEND();
  Spin(std::chrono::milliseconds(150));  // the budget runs out meanwhile
  const std::string path = testing::TempDir() + "rungauge_real_" + std::to_string(::getpid()) + ".log";
  _RGAUGELOGRESULTS(path.c_str());
  std::ifstream f(path, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_NE(log.find("Profile Tick Granularity = 1ms\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Profile Duration = 2.00 seconds [2000 ticks]\r\n"), std::string::npos) << log;
  EXPECT_NEAR(Percent(log, "First"), 30, 2) << log;
  EXPECT_NEAR(Percent(log, "Second"), 70, 2) << log;
}

// Without a display the stack fault's message box is one line on standard
// error, and the call goes on at once.
TEST(Library, AStackFaultWithoutADisplayWritesOneLine) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::fflush(stderr);
  const std::string path = testing::TempDir() + "rungauge_stderr_" + std::to_string(::getpid());
  const int saved = ::dup(2);
  FILE* capture = std::fopen(path.c_str(), "w+");
  ::dup2(::fileno(capture), 2);
  _RGAUGECODEREGIONEND();  // nothing open: underflow
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(capture);
  std::ifstream f(path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(text, "Run Gauge: Code Region Stack Underflow: Profiling Terminated\n");
}

TEST(Library, ExportsByOrdinalAreTheDynamicSymbols) {
  const HMODULE h = GetModuleHandle("RUNGAUGE");
  ASSERT_NE(h, 0) << "linked: registered at load";
  const char* names[] = {"WEP", "_RGAUGESTOPPROFILING", "RGAUGETICK", "_RGAUGECODEREGIONBEGIN",
                         "_RGAUGECODEREGIONEND", "_RGAUGESTARTPROFILING", "_RGAUGELOGRESULTS",
                         "_RGAUGEASSIGNREGIONNAME", "_RGAUGERESETCOUNTERS", "_RGAUGERESET", "LIBMAIN"};
  for (uint16_t ordinal = 1; ordinal <= 11; ++ordinal) {
    void* sym = ::dlsym(RTLD_DEFAULT, names[ordinal - 1]);
    ASSERT_NE(sym, nullptr) << names[ordinal - 1];
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCE(ordinal))), sym) << ordinal;
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(h, names[ordinal - 1])), sym) << ordinal;
  }
  EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCE(12)), nullptr);
}

}  // namespace
