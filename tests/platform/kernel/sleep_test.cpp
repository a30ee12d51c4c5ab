// Sleeping on a thread that takes interrupts: the plain sleeps return early,
// w31::Sleep (and the standard library's) sleep the whole time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "w31/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

void Count(void* p) { ++*static_cast<std::atomic<int>*>(p); }

struct SleepCase {
  const char* what;
  bool whole;      // sleeps the whole 40 ms
  int (*sleep)();  // 0, or -1 with errno set
};

const SleepCase kCases[] = {
    {"usleep", false, [] { return ::usleep(40'000); }},
    {"nanosleep", false,
     [] {
       const timespec t{0, 40'000'000};
       return ::nanosleep(&t, nullptr);
     }},
    {"w31::Sleep", true,
     [] {
       w31::Sleep(40);
       return 0;
     }},
    {"w31::SleepUntil", true,
     [] {
       w31::SleepUntil(Clock::now() + std::chrono::milliseconds(40));
       return 0;
     }},
    {"std::this_thread::sleep_for", true,
     [] {
       std::this_thread::sleep_for(std::chrono::milliseconds(40));
       return 0;
     }},
};

TEST(Sleep, UnderAMillisecondTimerOnlyTheLoopingSleepsLastTheirTime) {
  for (const SleepCase& c : kCases) {
    std::atomic<int> ticks{0};
    w31::irq::Line line(&Count, &ticks);
    w31::irq::Timer timer(line, 1'000'000, true);
    ASSERT_TRUE(timer);
    const auto start = Clock::now();
    errno = 0;
    const int result = c.sleep();
    const int saved = errno;
    const auto slept = Clock::now() - start;
    if (c.whole) {
      EXPECT_GE(slept, std::chrono::milliseconds(40)) << c.what;
      EXPECT_GE(ticks.load(), 1) << c.what << ": interrupts came meanwhile";
    } else {
      EXPECT_EQ(result, -1) << c.what;
      EXPECT_EQ(saved, EINTR) << c.what << " is cut short by the first interrupt";
    }
  }
}

// A frame loop's sleep: to each deadline, not a moment before it, however
// many interrupts come; a deadline gone by returns at once.
TEST(Sleep, UntilADeadlineWakesAtItUnderAMillisecondTimer) {
  std::atomic<int> ticks{0};
  w31::irq::Line line(&Count, &ticks);
  w31::irq::Timer timer(line, 1'000'000, true);
  ASSERT_TRUE(timer);
  auto next = Clock::now();
  for (int frame = 0; frame < 5; ++frame) {
    next += std::chrono::milliseconds(10);
    w31::SleepUntil(next);
    EXPECT_GE(Clock::now(), next) << "frame " << frame;
  }
  EXPECT_GE(ticks.load(), 5) << "interrupts came meanwhile";
  const auto before = Clock::now();
  w31::SleepUntil(before - std::chrono::seconds(1));
  w31::SleepUntil(Clock::time_point{});
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500)) << "a deadline gone by is no sleep";
}

}  // namespace
