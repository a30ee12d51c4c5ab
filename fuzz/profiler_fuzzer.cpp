// libFuzzer harness for the profiler's calls: a random sequence of start,
// stop, begin, end, naming, both resets, ticks and the log, on the simulated
// timer and message box, against a small model of the state table. After
// every call the library's globals must equal the model's, and so must a
// read-out of them, ActualTicks must equal the sum of the counts, a timer must exist exactly while the model
// runs, and a stack fault must have shown exactly one message box.
//
// Input: one byte per call (its value mod 9 picks it), then that call's
// arguments; see the cases below.
#include <cstdio>
#include <cstdlib>

#include "tests/support/scratch.h"
#include "backends/sim/sim_internal.h"
#include "fuzz_input.h"
#include "w31/mmsystem.h"
#include "rungauge/rungauge_internal.h"
#include "w31/user.h"

namespace {

const char kNameA[] = "Physics", kNameB[] = "", kNameC[] = "A region name longer than sixteen";
const char* const kNames[] = {nullptr, kNameA, kNameB, kNameC};

struct Model {
  uint32_t ticks[kNodes] = {};
  const char* names[kNodes] = {};
  int stack[kStackDepth] = {};  // node index, or -1: no node (an ID past the table)
  uint16_t depth = 0;
  int active = 0;
  bool running = false;
  uint32_t granularity = 1, duration = 0, budget = 0, actual = 0;
  size_t boxes = 0;  // message boxes the current call shows

  void Stop() { running = false; }
  void Reset() {
    Stop();
    granularity = 1;
    active = 0;
    depth = 0;
    actual = 0;
    for (uint16_t n = 0; n < kNodes; ++n) ticks[n] = 0, names[n] = nullptr;
    names[0] = RootNodeName;
  }
  void Tick() {
    if (!running || budget == 0) return;
    --budget;
    ++duration;
    if (active < 0) return;
    ++ticks[active];
    ++actual;
  }
};

Model model;
size_t calls = 0;

const std::string& LogPath() {
  static const testing_support::ScratchDir dir("profiler_fuzz_", fuzz::Abort);
  static const std::string path = dir / "run.log";
  return path;
}

[[noreturn]] void Fail(const char* what, unsigned long got, unsigned long want) {
  std::fprintf(stderr, "profiler_fuzzer: after call %zu, %s is %lu, the model says %lu\n", calls, what, got, want);
  std::abort();
}

void Expect(const char* what, unsigned long got, unsigned long want) {
  if (got != want) Fail(what, got, want);
}

[[noreturn]] void FailAt(const char* what, unsigned index) {
  std::fprintf(stderr, "profiler_fuzzer: after call %zu, %s %u differs from the model\n", calls, what, index);
  std::abort();
}

RegionNodePtr NodeOf(int index) { return index < 0 ? nullptr : &NodeArray[index]; }

void Check() {
  uint32_t sum = 0;
  for (uint16_t n = 0; n < kNodes; ++n) {
    Expect("a node's tickcount", NodeArray[n].tickcount, model.ticks[n]);
    Expect("a node's nodeID", NodeArray[n].nodeID, n);
    if (NodeArray[n].nameptr != model.names[n]) FailAt("the nameptr of node", n);
    sum += NodeArray[n].tickcount;
  }
  Expect("ActualTicks", ActualTicks, model.actual);
  RGAUGECOUNTS copy;
  Expect("the read-out's result", static_cast<uint16_t>(_RGAUGEREADCOUNTS(&copy)), 1);
  for (uint16_t n = 0; n < kNodes; ++n) {
    Expect("a read-out's tickcount", copy.tickcount[n], model.ticks[n]);
    if (copy.nameptr[n] != model.names[n]) FailAt("a read-out's nameptr of node", n);
  }
  Expect("a read-out's ActualTicks", copy.ActualTicks, model.actual);
  Expect("a read-out's Duration", copy.Duration, model.duration);
  Expect("a read-out's Granularity", copy.Granularity, model.granularity);
  Expect("a read-out's running", copy.running, model.running);
  Expect("a read-out's StackInx", copy.StackInx, model.depth);
  Expect("ActualTicks against the sum of the counts", ActualTicks, sum);
  Expect("StackInx", StackInx, model.depth);
  for (uint16_t k = 0; k < model.depth; ++k)
    if (NodePtrStack[k] != NodeOf(model.stack[k])) FailAt("the stack entry", k);
  if (ActiveNodePtr.load() != NodeOf(model.active))
    FailAt("ActiveNodePtr, against node", static_cast<unsigned>(model.active));
  Expect("TimerID being nonzero", TimerID != 0, model.running);
  Expect("live timers", w31::sim::LiveTimers().size(), model.running);
  if (model.running) Expect("SkipTick while a timer runs", SkipTick, 0);
  Expect("Granularity", Granularity, model.granularity);
  Expect("Duration", Duration, model.duration);
  if (model.running) Expect("MaxDuration", MaxDuration, model.budget);
  // The journal holds this call's platform calls only.
  Expect("message boxes shown", w31::sim::Calls("MessageBox").size(), model.boxes);
  model.boxes = 0;
  w31::sim::ClearJournal();
}

void Start(fuzz::Input& in) {
  const uint32_t maxseconds = in.U32();
  const uint16_t msgran = in.U16();
  const uint16_t capsmin = in.U16() % 1024, capsmax = in.U16() % 1024;
  const uint8_t fault = in.U8() % 4;  // 1: the capabilities query fails; 2: timeSetEvent fails
  w31::sim::SetTimerCaps(capsmin, capsmax);
  if (fault == 1) w31::sim::FailNext("timeGetDevCaps");
  if (fault == 2) w31::sim::FailNext("timeSetEvent");
  const int16_t result = _RGAUGESTARTPROFILING(maxseconds, msgran);

  model.Stop();
  model.active = 0;
  model.depth = 0;
  model.duration = 0;
  if (fault == 1) {
    Expect("start's result when the query fails", static_cast<uint16_t>(result), 1);
    return;
  }
  Expect("start's result", static_cast<uint16_t>(result), fault == 2 ? 1 : 0);
  const uint16_t p = capsmin > msgran ? capsmin : msgran;
  uint16_t period = p >= capsmax ? capsmax : p;
  if (period == 0) period = 1;
  model.granularity = period;
  model.budget = maxseconds * 1000u / period;
  model.running = fault != 2;
}

void Call(fuzz::Input& in) {
  switch (in.U8() % 9) {
    case 0: Start(in); break;
    case 1:
      _RGAUGESTOPPROFILING();
      model.Stop();
      break;
    case 2: {
      // IDs past the table too: mostly 0 to 31, sometimes any 16-bit value.
      const uint8_t b = in.U8();
      const uint16_t id = b < 224 ? b % kNodes : in.U16();
      _RGAUGECODEREGIONBEGIN(id);
      if (model.depth >= kStackDepth) {
        model.Stop();
        ++model.boxes;
      } else {
        model.stack[model.depth++] = model.active;
        model.active = id < kNodes ? id : -1;
      }
      break;
    }
    case 3:
      _RGAUGECODEREGIONEND();
      if (model.depth == 0) {
        model.Stop();
        ++model.boxes;
      } else {
        model.active = model.stack[--model.depth];
      }
      break;
    case 4: {
      const uint8_t b = in.U8();
      const uint16_t id = b < 224 ? b % kNodes : in.U16();
      const char* name = kNames[in.U8() % 4];
      _RGAUGEASSIGNREGIONNAME(id, name);
      if (id < kNodes) model.names[id] = name;
      break;
    }
    case 5:
      _RGAUGERESETCOUNTERS();
      model.actual = 0;
      for (uint32_t& t : model.ticks) t = 0;
      break;
    case 6:
      _RGAUGERESET();
      model.Reset();
      break;
    case 7: {
      const uint8_t n = in.U8();
      w31::sim::FireTimers(n);
      for (uint8_t k = 0; k < n; ++k) model.Tick();
      break;
    }
    case 8:
      _RGAUGELOGRESULTS(LogPath().c_str());
      model.Stop();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    return w31::mm::SelectTimerDriver("sim") && w31::user::SelectMessageBoxDriver("sim");
  }();
  if (!ready) std::abort();
  w31::sim::Reset();
  w31::sim::SetTimerCaps(1, 65535);
  // As at load: the globals as the start-up leaves them, then LIBMAIN.
  ClearToLoadState();
  if (LIBMAIN(0, 0, 0, LPSTR{}) != 1) std::abort();
  model = Model{};
  model.Reset();
  calls = 0;
  Check();

  fuzz::Input in(data, size);
  while (!in.Empty() && calls < 4096) {
    ++calls;
    Call(in);
    Check();
  }
  WEP(WEP_FREE_DLL);
  model.Stop();
  Check();
  return 0;
}
