// The trace sink and the fault hook, and the one way drivers are chosen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel/driver_internal.h"
#include "kernel/hooks_internal.h"
#include "w31/interrupt.h"

namespace {

// Checks the trace sink, the fault hook and the choice of a driver from a table. The sink and the
// hook are plain function pointers, so they reach the running test through globals: g_seen points
// at the fixture's vector and g_failing names the call to fail. Trace entries made at interrupt
// time wait in a ring until a task-time Emit or Drain hands them to the sink.
std::vector<std::string>* g_seen = nullptr;
void Collect(const char* module, const char* text) { g_seen->push_back(std::string(module) + ": " + text); }

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the sink is registered, because Collect dereferences g_seen without a check;
    // TearDown undoes the two in reverse.
    g_seen = &seen;
    w31::trace::SetSink(&Collect);
  }
  void TearDown() override {
    w31::trace::SetSink(nullptr);
    g_seen = nullptr;
  }
  std::vector<std::string> seen;
};

TEST_F(Trace, NothingIsFormattedOrSeenWithoutASink) {
  w31::trace::SetSink(nullptr);
  EXPECT_FALSE(w31::trace::Listening());
  // Dropped for good, not kept for a later sink: only the second entry is in seen at the end.
  w31::trace::Emit("USER", "ShowWindow(0x%04X, %d)", 0x3002, 5);
  w31::trace::SetSink(&Collect);
  EXPECT_TRUE(w31::trace::Listening());
  w31::trace::Emit("USER", "GetDesktopWindow()");
  EXPECT_EQ(seen, std::vector<std::string>{"USER: GetDesktopWindow()"});
}

struct Raised {
  int entries = 0;
};
// Runs as a Line callback with p pointing at the test's Raised. The second argument grows by one
// per entry, so the text shows the order and which entries were lost.
void EmitFromInterrupt(void* p) {
  auto* r = static_cast<Raised*>(p);
  for (int i = 0; i < r->entries; ++i)
    w31::trace::Emit("MMSYSTEM", "waveOutWrite(0x%04X, 0x%08X, %u) %s", 0x7002, 0xABCD0010u + i, 32u, "text");
}

// An entry made in a real signal handler is copied, not formatted; it comes
// out at the next task-time entry, in order, with its string as "?".
TEST_F(Trace, EntriesMadeAtInterruptTimeArriveAtTaskTimeInOrder) {
  Raised r{2};
  w31::irq::Line line(&EmitFromInterrupt, &r);
  {
    // Holds the raised interrupt off until the block ends.
    w31::irq::Disable cli;
    w31::trace::Emit("MMSYSTEM", "before");
    ASSERT_TRUE(line.Raise());
  }  // the handler runs about here
  // The wait is bounded to 200 rounds of at least 1 ms, so a signal that never arrives fails the
  // comparison below instead of hanging the test.
  for (int i = 0; i < 200 && seen.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    w31::trace::Drain();
  }
  w31::trace::Emit("MMSYSTEM", "after %s", "task");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"MMSYSTEM: before", "MMSYSTEM: waveOutWrite(0x7002, 0xABCD0010, 32) ?",
                                      "MMSYSTEM: waveOutWrite(0x7002, 0xABCD0011, 32) ?", "MMSYSTEM: after task"}));
}

TEST_F(Trace, AFullRingDropsEntriesAndSaysHowMany) {
  Raised r{300};  // the ring holds 256
  w31::irq::Line line(&EmitFromInterrupt, &r);
  line.Deliver();  // as the simulated devices deliver: at interrupt time, on this thread
  w31::trace::Drain();
  // The 256 entries that fitted, plus one line reporting the 300 - 256 = 44 that did not.
  ASSERT_EQ(seen.size(), 257u);
  // 0xABCD0010 + 255 is 0xABCD010F, so the oldest entries are kept and the newest are dropped.
  EXPECT_EQ(seen[255], "MMSYSTEM: waveOutWrite(0x7002, 0xABCD010F, 32) ?");
  EXPECT_EQ(seen[256], "KERNEL: trace(44 entries lost at interrupt time)");
}

const char* g_failing = nullptr;
bool FailOnce(const char* call) {
  // The null test must come first, since comparing a std::string with a null pointer is undefined.
  if (!g_failing || std::string(call) != g_failing) return false;
  g_failing = nullptr;
  return true;
}

TEST(Fault, TakeAsksTheHookOnlyWhenOneIsRegistered) {
  // Armed before a hook exists. The first Take does not reach FailOnce, so the name is still armed
  // when the hook is set, and a call by another name leaves it armed too.
  g_failing = "timeSetEvent";
  EXPECT_FALSE(w31::fault::Take("timeSetEvent")) << "no hook: never fails";
  w31::fault::SetHook(&FailOnce);
  EXPECT_FALSE(w31::fault::Take("timeGetDevCaps"));
  EXPECT_TRUE(w31::fault::Take("timeSetEvent"));
  EXPECT_FALSE(w31::fault::Take("timeSetEvent")) << "once";
  w31::fault::SetHook(nullptr);
}

// Drivers: by name, or the first available; Reset goes back to the first.
bool Yes() { return true; }
bool No() { return false; }
struct FakeDriver {
  const char* name;
  const char* description;
  bool (*available)();
  int (*create)();
};
int Make() { return 1; }
const FakeDriver kCard{"card", "sound card", &No, &Make};
const FakeDriver kFile{"file", "file", &Yes, &Make};
const FakeDriver kSim{"sim", "simulated", &Yes, &Make};
// The unavailable card comes first, which separates the rules: it is the default and can be chosen
// by name, while an empty name skips it and picks kFile.
const FakeDriver* const kTable[] = {&kCard, &kFile, &kSim};

TEST(Drivers, ChosenByNameOrAsTheFirstAvailable) {
  w31::DriverChoice<FakeDriver> choice(kTable);
  EXPECT_EQ(choice.Current(), &kCard) << "until a choice, the first of the table";
  struct Case {
    const char* asked;
    const FakeDriver* chosen;  // null: refused
  };
  // The cases share one choice and run in order: after "" picks kFile, the refused "SIM" (names
  // are case-sensitive) and "nothing" must both leave kFile current.
  for (Case c : {Case{"sim", &kSim}, {"card", &kCard}, {"", &kFile}, {"SIM", nullptr}, {"nothing", nullptr}}) {
    const FakeDriver* before = choice.Current();
    EXPECT_EQ(choice.Select(c.asked), c.chosen != nullptr) << c.asked;
    EXPECT_EQ(choice.Current(), c.chosen ? c.chosen : before) << c.asked << ": a refusal changes nothing";
  }
  choice.Reset();
  EXPECT_EQ(choice.Current(), &kCard);
}

}  // namespace
