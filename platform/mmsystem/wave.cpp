// Wave output: the waveOut calls, the stream between owner and device, and
// the choice of driver.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel/driver_internal.h"
#include "kernel/global_internal.h"
#include "kernel/hooks_internal.h"
#include "w31/interrupt.h"
#include "kernel/text_internal.h"
#include "kernel/interrupt_internal.h"
#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

constexpr size_t kMaxDevices = 8;
constexpr HWAVEOUT kFirstHandle = 0x7002;

// The real devices first; "sim" last.
const WaveDriver* const kDrivers[] = {&kSdlWaveDriver, &kWavFileWaveDriver, &kSimWaveDriver};

struct State {
  std::mutex lock;  // task time only
  WaveDriverConfig config;
  DriverChoice<WaveDriver> drivers{kDrivers};
  std::string lastError;
};

// The open devices, written under the lock and read without it from inside
// callbacks (waveOutWrite). Constant-initialised and never destroyed: no
// guard on the way in, and it outlives the libraries' unload hooks.
constinit std::atomic<WaveStream*> g_open[kMaxDevices] = {};

State& S() {
  static State* s = new State;  // outlives the libraries' unload hooks
  return *s;
}

WaveStream* Find(HWAVEOUT h) {
  if (h < kFirstHandle || (h - kFirstHandle) % 2) return nullptr;
  const size_t i = (h - kFirstHandle) / 2;
  return i < kMaxDevices ? g_open[i].load(std::memory_order_acquire) : nullptr;
}

// The header's host address (one inline lookup), or null.
inline WAVEHDR* HeaderOf(FarPtr<WAVEHDR> p, uint16_t cbwh) {
  if (cbwh < sizeof(WAVEHDR)) return nullptr;
  return static_cast<WAVEHDR*>(w31::LookupLinear(p.selector(), p.offset(), sizeof(WAVEHDR)));
}

}  // namespace

// ---------------------------------------------------------------- stream

WaveStream::WaveStream(HWAVEOUT handle, WAVEOUTPROC callback, uint32_t instance, uint32_t rate)
    : handle_(handle), callback_(callback), instance_(instance), rate_(rate), line_(&OnInterrupt, this) {}

WaveStream::~WaveStream() {
  if (backend_) backend_->Stop();
}

void WaveStream::Notify(uint16_t msg, uint32_t param1) {
  if (!callback_) return;
  irq::Disable cli;  // the callback runs as at interrupt time
  inCallback_.fetch_add(1);
  callback_(handle_, msg, instance_, param1, 0);
  inCallback_.fetch_sub(1);
}

__attribute__((always_inline)) inline MMRESULT WaveStream::Queue(FarPtr<WAVEHDR> p, WAVEHDR* h) {
  if (!(h->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;  // never queued twice
  const uint32_t length = h->dwBufferLength;
  const auto* data = static_cast<const uint8_t*>(w31::LookupLinear(h->lpData.selector(), h->lpData.offset(), length));
  if (!data) return MMSYSERR_INVALPARAM;
  {
    irq::internal::Hold cli;  // the callback queues too; one producer at a time
    const uint16_t dataSelector = length ? h->lpData.selector() : 0;
    // Held before the device can see it: neither block is freed under it.
    w31::HoldSelector(p.selector());
    if (dataSelector) w31::HoldSelector(dataSelector);
    h->dwFlags = (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    if (!queue_.PushInPlace([&](QueuedBlock& b) {
          b.header = p;
          b.data = length ? data : nullptr;
          b.length = length;
          b.dataSelector = dataSelector;
        })) {
      h->dwFlags &= ~WHDR_INQUEUE;
      if (dataSelector) w31::ReleaseSelector(dataSelector);
      w31::ReleaseSelector(p.selector());
      return MMSYSERR_NOMEM;
    }
    // Only the owner's thread counts (here and as blocks come back, never
    // both at once), so a load and a store: no locked instruction.
    outstanding_.store(outstanding_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  if (wakes_) backend_->Wake();
  return MMSYSERR_NOERROR;
}

bool WaveStream::HeadRemaining(uint32_t* n) {
  std::lock_guard lock(pullLock_);
  const QueuedBlock* b = queue_.Front();
  if (!b) return false;
  *n = b->length - headTaken_;
  return true;
}

uint32_t WaveStream::Pull(uint8_t* out, uint32_t n, bool fill, bool raise) {
  uint32_t copied = 0, counted = 0, handedBack = 0;
  {
    std::lock_guard lock(pullLock_);
    for (QueuedBlock* b; (b = queue_.Front());) {
      const uint32_t take = std::min(n - copied, b->length - headTaken_);
      if (take) std::memcpy(out + copied, b->data + headTaken_, take);
      copied += take;
      headTaken_ += take;
      if (headTaken_ != b->length) break;  // out is full
      // Its last byte is taken: the block has been played.
      QueuedBlock done;
      queue_.Pop(&done);
      headTaken_ = 0;
      // Counted before it goes back: an owner that sees a block done sees
      // its bytes played too.
      bytes_.fetch_add(copied - counted, std::memory_order_relaxed);
      counted = copied;
      blocks_.fetch_add(1, std::memory_order_relaxed);
      ++handedBack;
      Complete(done, raise);
    }
  }
  bytes_.fetch_add(copied - counted, std::memory_order_relaxed);
  if (fill && copied < n) {
    std::memset(out + copied, 128, n - copied);
    // An underrun is a block the owner is late with: one handed back before
    // this pull and not yet taken (it would have been queued again). Silence
    // before the first block or after the owner stopped queuing is none.
    if (outstanding_.load() > handedBack) underruns_.fetch_add(1, std::memory_order_relaxed);
  }
  return copied;
}

void WaveStream::Complete(const QueuedBlock& block, bool raise) {
  completed_.Push(block);  // cannot overflow: it holds no more than the queue
  if (!synchronous_ && raise && !line_.Raise()) {
    int none = 0;
    lostRaise_.compare_exchange_strong(none, errno ? errno : EAGAIN);
  }
}

bool WaveStream::CanInterrupt(std::string* why) const {
  if (line_.Probe()) return true;
  *why = "the wave device cannot signal its interrupts: " + irq::FailureText(errno);
  return false;
}

std::string WaveStream::LostCompletion() const {
  const int e = lostRaise_.load();
  return e ? "a played block could not be handed back: " + irq::FailureText(e) : std::string();
}

void WaveStream::OnInterrupt(void* self) {
  auto* s = static_cast<WaveStream*>(self);
  QueuedBlock b;
  while (s->completed_.Pop(&b)) {
    const FarPtr<WAVEHDR> p = b.header;
    WAVEHDR* h = ResolveFar(p);
    h->dwFlags = (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    // The owner has it back: it may free either block from here on, its
    // callback included.
    if (b.dataSelector) w31::ReleaseSelector(b.dataSelector);
    w31::ReleaseSelector(p.selector());
    if (s->callback_) {
      s->inCallback_.fetch_add(1);
      s->callback_(s->handle_, WOM_DONE, s->instance_, p.raw, 0);
      s->inCallback_.fetch_sub(1);
    }
    // Out until the owner has had it back: a block queued again from inside
    // the callback never leaves the device without one owed.
    s->outstanding_.store(s->outstanding_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }
}

void WaveStream::ResetQueue() {
  {
    std::lock_guard lock(pullLock_);
    irq::Disable cli;
    QueuedBlock b;
    while (queue_.Pop(&b)) completed_.Push(b);
    headTaken_ = 0;
  }
  line_.Deliver();  // hand them all back now, before waveOutReset returns
}

WaveStats WaveStream::Stats() const { return WaveStats{blocks_.load(), bytes_.load(), underruns_.load()}; }

// ---------------------------------------------------------------- driver choice

WaveStream* StreamOf(HWAVEOUT hwo) {
  std::lock_guard lock(S().lock);
  return Find(hwo);
}

}  // namespace w31::mm

using namespace w31::mm;
namespace trace = w31::trace;
namespace fault = w31::fault;
using w31::internal::PutText;

bool w31_mm_SelectWaveDriver(const w31_mm_WaveDriverConfig* c) {
  if (!c) return false;
  WaveDriverConfig config;
  config.driver = c->driver ? c->driver : "";
  config.sdl.device = c->sdl.device ? c->sdl.device : "";
  config.wavfile.path = c->wavfile.path ? c->wavfile.path : "";
  config.wavfile.realtime = c->wavfile.realtime;
  config.wavfile.limit = c->wavfile.limit;
  std::lock_guard lock(S().lock);
  if (!S().drivers.Select(config.driver)) return false;
  S().config = config;
  return true;
}

size_t w31_mm_LastWaveError(char* text, size_t size) {
  std::lock_guard lock(S().lock);
  return PutText(S().lastError, text, size);
}

w31_mm_WaveStats w31_mm_GetWaveStats(HWAVEOUT hwo) {
  std::lock_guard lock(S().lock);
  WaveStream* s = Find(hwo);
  return s ? s->Stats() : WaveStats{};
}

size_t w31_mm_WaveDeviceError(HWAVEOUT hwo, char* text, size_t size) {
  std::string why;
  {
    std::lock_guard lock(S().lock);
    if (WaveStream* s = Find(hwo)) {
      why = s->LostCompletion();
      if (why.empty() && s->backend()) why = s->backend()->Failure();
    }
  }
  return PutText(why, text, size);
}

void w31_mm_WaitWaveDevice(HWAVEOUT hwo, uint32_t ms) {
  WaveStream* s = StreamOf(hwo);  // only its owner closes it, and the owner is here
  if (s && s->backend() && s->backend()->Wait(ms)) return;
  w31::Sleep(ms);  // interrupts do not cut it short
}

void w31_mm_HoldWaveDevice(HWAVEOUT hwo, uint64_t atByte) {
  std::lock_guard lock(S().lock);
  if (WaveStream* s = Find(hwo); s && s->backend()) s->backend()->Hold(atByte);
}

uint16_t waveOutGetNumDevs() {
  std::lock_guard lock(S().lock);
  trace::Emit("MMSYSTEM", "waveOutGetNumDevs()");
  // A device counts when one opens: a driver that starts says little.
  const WaveDriver* driver = S().drivers.Current();
  std::string why;
  const bool there = driver->probe ? driver->probe(S().config, &why) : driver->available();
  S().lastError = there ? "" : why.empty() ? std::string("no ") + driver->description + " available" : why;
  return there ? 1 : 0;
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, uint16_t uDeviceID, const WAVEFORMAT* fmt, uintptr_t dwCallback,
                     uint32_t dwInstance, uint32_t fdwOpen) {
  WaveStream* stream = nullptr;
  {
    std::lock_guard lock(S().lock);
    trace::Emit("MMSYSTEM", "waveOutOpen(%u, %u Hz, 0x%08X, 0x%08X)", uDeviceID, fmt ? fmt->nSamplesPerSec : 0,
                dwInstance, fdwOpen);
    S().lastError.clear();
    if (!fmt) return MMSYSERR_INVALPARAM;
    if (uDeviceID != 0 && uDeviceID != WAVE_MAPPER) return MMSYSERR_BADDEVICEID;
    const auto* pcm = reinterpret_cast<const PCMWAVEFORMAT*>(fmt);
    if (fmt->wFormatTag != WAVE_FORMAT_PCM || fmt->nChannels != 1 || fmt->nBlockAlign != 1 ||
        pcm->wBitsPerSample != 8 || fmt->nSamplesPerSec < 1000 || fmt->nSamplesPerSec > 192000)
      return WAVERR_BADFORMAT;
    const uint32_t type = fdwOpen & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
    if (fault::Take("waveOutOpen")) return MMSYSERR_ALLOCATED;
    const WaveDriver* driver = S().drivers.Current();
    if (!driver->available()) {
      S().lastError = std::string("no ") + driver->description + " available";
      return MMSYSERR_NODRIVER;
    }
    if (fdwOpen & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    if (!phwo) return MMSYSERR_INVALPARAM;
    size_t slot = 0;
    while (slot < kMaxDevices && g_open[slot].load()) ++slot;
    if (slot == kMaxDevices) return MMSYSERR_ALLOCATED;
    const auto handle = static_cast<HWAVEOUT>(kFirstHandle + 2 * slot);
    auto callback = type == CALLBACK_FUNCTION ? reinterpret_cast<WAVEOUTPROC>(dwCallback) : nullptr;
    auto owned = std::make_unique<WaveStream>(handle, callback, dwInstance, fmt->nSamplesPerSec);
    std::string error;
    if (!owned->CanInterrupt(&error)) {
      S().lastError = error;
      return MMSYSERR_NOMEM;
    }
    auto backend = driver->create(*owned, S().config, &error);
    if (!backend || !backend->Start(&error)) {
      S().lastError = error.empty() ? "the wave device could not be opened" : error;
      return MMSYSERR_NOTENABLED;
    }
    owned->Attach(std::move(backend));
    stream = owned.release();
    g_open[slot].store(stream);
    *phwo = handle;
  }
  stream->Notify(WOM_OPEN, 0);  // from inside waveOutOpen, as the old driver did
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR raw, uint16_t cbwh) {
  const FarPtr<WAVEHDR> hdr(raw);
  std::lock_guard lock(S().lock);
  trace::Emit("MMSYSTEM", "waveOutPrepareHeader(0x%04X, 0x%08X, %u)", hwo, hdr.raw, cbwh);
  if (!Find(hwo)) return MMSYSERR_INVALHANDLE;
  WAVEHDR* h = HeaderOf(hdr, cbwh);
  if (!h || !FarValid(h->lpData, h->dwBufferLength)) return MMSYSERR_INVALPARAM;
  if (fault::Take("waveOutPrepareHeader")) return MMSYSERR_NOMEM;
  h->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR raw, uint16_t cbwh) {
  const FarPtr<WAVEHDR> hdr(raw);
  std::lock_guard lock(S().lock);
  trace::Emit("MMSYSTEM", "waveOutUnprepareHeader(0x%04X, 0x%08X, %u)", hwo, hdr.raw, cbwh);
  if (!Find(hwo)) return MMSYSERR_INVALHANDLE;
  WAVEHDR* h = HeaderOf(hdr, cbwh);
  if (!h) return MMSYSERR_INVALPARAM;
  if (h->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  h->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// Called at interrupt time from inside the callback: takes no lock, and its
// trace entry goes through the interrupt-time ring.
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR raw, uint16_t cbwh) {
  const FarPtr<WAVEHDR> hdr(raw);
  WaveStream* s = Find(hwo);
  trace::Emit("MMSYSTEM", "waveOutWrite(0x%04X, 0x%08X, %u)", hwo, hdr.raw, cbwh);
  if (!s) return MMSYSERR_INVALHANDLE;
  WAVEHDR* h = HeaderOf(hdr, cbwh);
  if (!h) return MMSYSERR_INVALPARAM;
  if (fault::Take("waveOutWrite")) return MMSYSERR_NOMEM;
  return s->Queue(hdr, h);
}

MMRESULT waveOutReset(HWAVEOUT hwo) {
  WaveStream* s = StreamOf(hwo);
  trace::Emit("MMSYSTEM", "waveOutReset(0x%04X)", hwo);
  if (!s) return MMSYSERR_INVALHANDLE;
  s->ResetQueue();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT hwo) {
  WaveStream* s = nullptr;
  {
    std::lock_guard lock(S().lock);
    trace::Emit("MMSYSTEM", "waveOutClose(0x%04X)", hwo);
    s = Find(hwo);
    if (!s) return MMSYSERR_INVALHANDLE;
    // From inside a callback the device is still handing a block back (and
    // the loop that called it goes on with the stream): refused, as a close
    // with blocks still out is.
    if (s->InCallback() || w31::irq::InInterrupt()) return WAVERR_STILLPLAYING;
    if (s->Busy()) return WAVERR_STILLPLAYING;
    g_open[(hwo - kFirstHandle) / 2].store(nullptr);
  }
  s->backend()->Stop();
  {
    std::lock_guard lock(S().lock);
    // What the device could not do, to its very end.
    S().lastError = s->LostCompletion();
    if (S().lastError.empty()) S().lastError = s->backend()->Failure();
  }
  s->Notify(WOM_CLOSE, 0);  // from inside waveOutClose
  delete s;
  return MMSYSERR_NOERROR;
}
