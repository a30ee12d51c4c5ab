// The profiler when the host cannot run at once: a processor shared with
// three busy loops, a system call that holds the thread in the kernel, a
// machine with four busy loops for each of its processors. A tick falls
// every period whatever the host does, so Duration x Granularity is the
// run's wall time, and a region that was held up is charged for all of it.
// Runs serially: it measures time, and takes the machine for a moment.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "rungauge/rungauge.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void Spin(double ms) {
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  while (Clock::now() < until) {}
}

// The tolerance asked of every figure here: 2 % and two periods of 1 ms.
double Tolerance(double ms) { return 0.02 * ms + 2; }

// Busy loops in processes of their own, each pinned to cpu (or free, for
// -1), killed when the object ends.
class BusyLoops {
 public:
  BusyLoops(int count, int cpu) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (cpu >= 0) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_setaffinity(0, sizeof one, &one);
        }
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
    EXPECT_EQ(static_cast<int>(pids_.size()), count) << "busy loops started";
  }
  ~BusyLoops() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The calling thread on one processor of those it may use (the last), put
// back as it was when the object ends.
class PinnedToOne {
 public:
  PinnedToOne() {
    sched_getaffinity(0, sizeof was_, &was_);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &was_)) {
        cpu_ = c;
        break;
      }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~PinnedToOne() { sched_setaffinity(0, sizeof was_, &was_); }
  int cpu() const { return cpu_; }

 private:
  cpu_set_t was_;
  int cpu_ = 0;
};

int Processors() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

static const char kFirst[] = "First", kSecond[] = "Second", kBlocked[] = "Blocked";

// A run's counts and its wall time, bracketed: the run lasts at least from
// the start's return to the stop's call (inner), at most from the start's
// call to the stop's return (outer). A thread that loses its processor
// inside the start or the stop widens the bracket.
struct Profile {
  RGAUGECOUNTS counts{};
  double innerMs = 0, outerMs = 0;
};

// One run of 1 ms ticks around work.
Profile Profiled(const std::function<void()>& work) {
  _RGAUGERESET();
  _RGAUGEASSIGNREGIONNAME(1, kFirst);
  _RGAUGEASSIGNREGIONNAME(2, kSecond);
  _RGAUGEASSIGNREGIONNAME(3, kBlocked);
  Profile p;
  const auto from = Clock::now();
  EXPECT_EQ(_RGAUGESTARTPROFILING(60, 1), 0);
  const auto started = Clock::now();
  work();
  p.innerMs = MsSince(started);
  _RGAUGESTOPPROFILING();
  p.outerMs = MsSince(from);
  _RGAUGEREADCOUNTS(&p.counts);
  return p;
}

// Duration against the run's wall time, within the tolerance.
void ExpectWallTime(const Profile& p, const char* what) {
  EXPECT_GE(p.counts.Duration, p.innerMs - Tolerance(p.innerMs)) << what << ": periods lost";
  EXPECT_LE(p.counts.Duration, p.outerMs + Tolerance(p.outerMs)) << what << ": periods counted twice";
}

// Two regions of 300 and 700 ms of wall time, each charged its time.
void ThreeToSeven(const char* what) {
  double first = 0, second = 0;
  const Profile p = Profiled([&] {
    auto t = Clock::now();
    _RGAUGECODEREGIONBEGIN(1);
    Spin(300);
    _RGAUGECODEREGIONEND();
    first = MsSince(t);
    t = Clock::now();
    _RGAUGECODEREGIONBEGIN(2);
    Spin(700);
    _RGAUGECODEREGIONEND();
    second = MsSince(t);
  });
  std::printf("[ %s ] wall %.1f-%.1f ms, Duration %u ticks; First %u ticks in %.1f ms, Second %u in %.1f ms\n", what,
              p.innerMs, p.outerMs, p.counts.Duration, p.counts.tickcount[1], first, p.counts.tickcount[2], second);
  ExpectWallTime(p, what);
  EXPECT_NEAR(p.counts.tickcount[1], first, Tolerance(first)) << what;
  EXPECT_NEAR(p.counts.tickcount[2], second, Tolerance(second)) << what;
}

TEST(UnderLoad, AProcessorSharedWithThreeBusyLoopsCountsEveryPeriod) {
  PinnedToOne pin;
  BusyLoops busy(3, pin.cpu());
  ThreeToSeven("busy core");
}

TEST(UnderLoad, FourBusyLoopsForEachProcessorCountEveryPeriod) {
  BusyLoops busy(4 * Processors(), -1);
  ThreeToSeven("oversubscribed x4");
}

// The thread held in the kernel: no signal reaches it until the call
// returns, and then every period it missed is charged to the region that
// made the call. Two such calls: one read() of 1 GiB from the page cache
// (the holes of a memory file, into one small buffer: the kernel copies
// all the while), and a child made with CLONE_VFORK that sleeps 200 ms, its
// parent held in the kernel meanwhile.
char g_buffer[1 << 20];
alignas(16) char g_childStack[64 * 1024];

void LargeRead() {
  const int fd = ::memfd_create("w31-load-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  std::vector<iovec> parts(1024, iovec{g_buffer, sizeof g_buffer});
  EXPECT_EQ(::preadv(fd, parts.data(), static_cast<int>(parts.size()), 0), ssize_t{1} << 30);
  ::close(fd);
}

int SleepingChild(void*) {
  const timespec t{0, 200'000'000};
  ::syscall(SYS_nanosleep, &t, nullptr);
  return 0;
}

void HeldByAVforkChild() {
  const pid_t pid =
      ::clone(&SleepingChild, g_childStack + sizeof g_childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);
}

TEST(UnderLoad, ASystemCallThatHoldsTheThreadIsChargedToItsRegion) {
  const struct {
    const char* what;
    void (*call)();
  } cases[] = {{"read of 1 GiB", &LargeRead}, {"vfork child of 200 ms", &HeldByAVforkChild}};
  for (const auto& c : cases) {
    double blocked = 0;
    const Profile p = Profiled([&] {
      _RGAUGECODEREGIONBEGIN(1);
      Spin(50);
      _RGAUGECODEREGIONEND();
      const auto t = Clock::now();
      _RGAUGECODEREGIONBEGIN(3);
      c.call();
      _RGAUGECODEREGIONEND();
      blocked = MsSince(t);
      _RGAUGECODEREGIONBEGIN(2);
      Spin(50);
      _RGAUGECODEREGIONEND();
    });
    std::printf("[ %s ] wall %.1f-%.1f ms, Duration %u ticks; the call %.1f ms, charged %u ticks\n", c.what, p.innerMs,
                p.outerMs, p.counts.Duration, blocked, p.counts.tickcount[3]);
    ExpectWallTime(p, c.what);
    EXPECT_NEAR(p.counts.tickcount[3], blocked, Tolerance(blocked)) << c.what;
  }
}

// A budget of 1 s on the busy processor: read back to back, the count is
// the time since the start, up to the budget, and stays there. Each read is
// bracketed by the clock, before and after, and the start too: the count
// is at least the time since the start returned, at most the time since it
// was called.
TEST(UnderLoad, ABudgetEndsTheCountAtItsWallTimeOnABusyProcessor) {
  PinnedToOne pin;
  BusyLoops busy(3, pin.cpu());
  _RGAUGERESET();
  const auto from = Clock::now();
  ASSERT_EQ(_RGAUGESTARTPROFILING(1, 1), 0);
  const double started = MsSince(from);
  // ms: when the last read short of the budget began, when the first at it ended
  double lastShort = -1, firstFull = -1;
  int behind = 0, ahead = 0, reads = 0;
  double worstBehind = 0;
  for (;;) {
    const double before = MsSince(from);
    RGAUGECOUNTS c;
    _RGAUGEREADCOUNTS(&c);
    const double after = MsSince(from);
    if (before > 1300) break;
    ++reads;
    const double expected = std::min(before - started, 1000.0);
    if (c.Duration + 2 < expected) ++behind, worstBehind = std::max(worstBehind, expected - c.Duration);
    if (c.Duration > std::min(after, 1000.0) + 1) ++ahead;
    if (c.Duration >= 1000 && firstFull < 0) firstFull = after;
    if (c.Duration < 1000) lastShort = before - started;
  }
  RGAUGECOUNTS end;
  _RGAUGEREADCOUNTS(&end);
  _RGAUGESTOPPROFILING();
  std::printf(
      "[ budget ] start %.2f ms, %d reads; the count reached 1000 after %.1f and by %.1f ms; at most %.1f ms "
      "behind\n",
      started, reads, lastShort, firstFull, worstBehind);
  EXPECT_EQ(end.Duration, 1000u);
  EXPECT_EQ(behind, 0) << "reads more than two periods behind the clock, by " << worstBehind << " ms at worst";
  EXPECT_EQ(ahead, 0) << "reads ahead of the clock";
  ASSERT_GE(firstFull, 0) << "the count never reached the budget";
  EXPECT_LE(lastShort, 1002) << "still counting past the budget's wall time";
  EXPECT_GE(firstFull, 998) << "the budget ended early";
}

}  // namespace
