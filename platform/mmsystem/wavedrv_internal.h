// Internal: the wave-output core and its drivers. A driver plays bytes; the
// core keeps the queue of headers, hands bytes to the driver and tells the
// owner, at interrupt time, when a block has been played.
//
// Threads: the owner thread (the one that opened the device) queues blocks, at
// task time or from inside its callback; the driver's thread (SDL's audio
// thread, the file writer) takes bytes with Pull. The two meet in lock-free
// single-producer single-consumer rings, so nothing waits at interrupt time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/driver_internal.h"
#include "w31/interrupt.h"
#include "w31/mmsystem.h"

namespace w31::mm {

// A fixed single-producer single-consumer ring. Push and Pop are lock-free
// and async-signal-safe.
template <typename T, uint32_t N>
class Ring {
  static_assert((N & (N - 1)) == 0, "N is a power of two");

 public:
  bool Push(const T& v) {
    const uint32_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == N) return false;
    items_[t % N] = v;
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  // The same, the entry filled in place by fill(T&): no whole-entry copy
  // of a value just stored in parts.
  template <typename F>
  bool PushInPlace(F&& fill) {
    const uint32_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == N) return false;
    fill(items_[t % N]);
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }
  bool Pop(T* v) {
    const uint32_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return false;
    *v = items_[h % N];
    head_.store(h + 1, std::memory_order_release);
    return true;
  }
  T* Front() {
    const uint32_t h = head_.load(std::memory_order_relaxed);
    return h == tail_.load(std::memory_order_acquire) ? nullptr : &items_[h % N];
  }
  bool Empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

 private:
  T items_[N]{};
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
};

// One queued block, as the owner resolved it when it queued the block. The
// selectors of its header and data are held (kernel/global_internal.h) from
// the queue until the owner has it back, so neither block can be freed
// while the device may read it.
struct QueuedBlock {
  FarPtr<WAVEHDR> header;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint16_t dataSelector = 0;  // held with the header's, 0: no data
};

class WaveStream;

// One open device of a driver.
class WaveBackend {
 public:
  virtual ~WaveBackend() = default;
  // Starts taking bytes from the stream. Returns false with a reason.
  virtual bool Start(std::string* error) = 0;
  // Stops taking bytes; after it returns the stream is not touched again.
  virtual void Stop() = 0;
  // A block was queued (may be called at interrupt time: async-signal-safe).
  // Called only for a device whose Wakes() is true.
  virtual void Wake() noexcept {}
  virtual bool Wakes() const { return false; }
  // True for a device that hands played blocks back itself, at task time,
  // through WaveStream::DeliverCompletions, instead of by interrupt.
  virtual bool Synchronous() const { return false; }
  // See HoldWaveDevice.
  virtual void Hold(uint64_t /*atByte*/) {}
  // See WaveDeviceError.
  virtual std::string Failure() const { return {}; }
  // See WaitWaveDevice: called on the owner's thread; returns false when the
  // device has nothing to do there (the caller then sleeps).
  virtual bool Wait(uint32_t /*ms*/) { return false; }
};

// A driver's bootstrap (see kernel/driver_internal.h): one per backend folder.
struct WaveDriver {
  const char* name;
  const char* description;
  bool (*available)();
  std::unique_ptr<WaveBackend> (*create)(WaveStream& stream, const WaveDriverConfig& config, std::string* error);
  // For waveOutGetNumDevs: opens and closes a device as config would, false
  // with the reason when none opens. Null: available() is the count.
  bool (*probe)(const WaveDriverConfig& config, std::string* why) = nullptr;
};

// The stream between the owner and its device.
class WaveStream {
 public:
  WaveStream(HWAVEOUT handle, WAVEOUTPROC callback, uint32_t instance, uint32_t rate);
  ~WaveStream();

  HWAVEOUT handle() const { return handle_; }
  uint32_t rate() const { return rate_; }

  // Owner side. Queue (the header and its host address) is async-signal-safe;
  // inline in waveOutWrite, its one caller (wave.cpp).
  inline MMRESULT Queue(FarPtr<WAVEHDR> header, WAVEHDR* h);
  // Every queued block comes back, done, before this returns.
  void ResetQueue();
  // A block is out: queued, or handed back with its callback not yet over
  // (which may queue it again at once).
  bool Busy() const { return outstanding_.load() != 0; }
  // True while one of the owner's callbacks for this device runs.
  bool InCallback() const { return inCallback_.load() != 0; }
  void Notify(uint16_t msg, uint32_t param1);  // a callback now, on the owner thread
  void Attach(std::unique_ptr<WaveBackend> backend) {
    synchronous_ = backend->Synchronous();
    wakes_ = backend->Wakes();
    backend_ = std::move(backend);
  }
  // Runs the owner's WOM_DONE callbacks for the blocks played so far, now.
  void DeliverCompletions() { line_.Deliver(); }
  WaveBackend* backend() { return backend_.get(); }
  // Every block handed back so far has reached the owner and its callback
  // has returned.
  bool Settled() const { return completed_.Empty() && !line_.Busy(); }

  // Driver side: copies up to n bytes of queued blocks into out and returns
  // how many it copied; a block whose last byte has been taken counts as
  // played. With fill set, a shortfall is filled with silence (128) and
  // counted as an underrun. With raise cleared, the blocks played wait for
  // DeliverCompletions on the owner's thread instead of an interrupt.
  uint32_t Pull(uint8_t* out, uint32_t n, bool fill, bool raise = true);
  // A request the device could not hand on in time for other reasons (the
  // server ran dry while a block was owed, see the SDL device): one more
  // underrun.
  void CountUnderrun() { underruns_.fetch_add(1, std::memory_order_relaxed); }
  // Bytes left in the block at the head of the queue; false when none is queued.
  bool HeadRemaining(uint32_t* n);

  WaveStats Stats() const;
  // Whether the owner's thread can take the device's interrupts now; why not
  // in words. waveOutOpen asks before the device starts.
  bool CanInterrupt(std::string* why) const;
  // A completion that could not be signalled (no room to queue a signal)
  // stays unreported to the owner: it is said here, for WaveDeviceError,
  // and not retried. Empty while none was lost.
  std::string LostCompletion() const;

 private:
  static void OnInterrupt(void* self);
  void Complete(const QueuedBlock& block, bool raise);

  HWAVEOUT handle_;
  WAVEOUTPROC callback_;
  uint32_t instance_;
  uint32_t rate_;
  Ring<QueuedBlock, 64> queue_;           // owner -> driver
  Ring<QueuedBlock, 64> completed_;       // driver -> owner
  uint32_t headTaken_ = 0;                // bytes of the head block already pulled
  std::mutex pullLock_;                   // the driver's Pull against ResetQueue
  std::atomic<uint32_t> outstanding_{0};  // out (see Busy)
  std::atomic<int> inCallback_{0};        // owner callbacks running now (see InCallback)
  std::atomic<uint64_t> blocks_{0}, bytes_{0}, underruns_{0};
  irq::Line line_;
  std::atomic<int> lostRaise_{0};  // the errno of the first completion not signalled
  bool synchronous_ = false;
  bool wakes_ = false;  // the device wants Wake for every block queued
  std::unique_ptr<WaveBackend> backend_;
};

// The open stream of a handle, or null.
WaveStream* StreamOf(HWAVEOUT hwo);

// The drivers, in the order tried for "default".
extern const WaveDriver kSdlWaveDriver;
extern const WaveDriver kWavFileWaveDriver;
extern const WaveDriver kSimWaveDriver;

}  // namespace w31::mm
