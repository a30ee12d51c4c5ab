// The file device: what is played goes to a WAV file (8-bit unsigned mono at
// the open's rate), either as fast as the callback cycle allows or paced in
// real time like a sound card.
//
// Flat out, the device is a card that plays infinitely fast, and the owner's
// thread is its only brake. A block is played by copying it into the staging
// buffer; taking its last byte hands it back, and its WOM_DONE callback runs
// at interrupt time on the owner's thread, where it mixes the block and
// queues it again. One block at a time, in order, in one of two ways:
//
//  - The owner waits in WaitWaveDevice (twinmix-play's loop does): the wait
//    plays the next block itself, delivers its completion on the spot (as the
//    interrupt handler would, with interrupts held off) and returns. The owner
//    runs once between two blocks, and no signal, thread switch or sleep is
//    spent on a block: a sleeping thread woken by a signal costs tens of
//    microseconds, many times the mix of a block.
//  - The owner does not wait there (it computes, or waits elsewhere): the
//    writer thread plays the block and raises the owner's interrupt line (one
//    system call: the line knows its process). It then waits until that
//    completion has been delivered and its callback has returned, spinning
//    while the owner runs, yielding and then sleeping only for an owner that
//    does not get to run; only then does it take the next block, which was
//    queued behind the first all along. Its copy and its signal's trip are the
//    owner's time to run between two completions.
//
// The writer stands aside while the owner has waited in the last two
// milliseconds; a mutex (turn_) keeps the two from playing at once.
//
// Where the owner must act at an exact point of the output (a hand-over, the
// end), HoldWaveDevice stops the writer there until the owner has acted, so
// those land exactly where a card would put them.
//
// The staging buffer goes to the file in large writes, each followed by the
// header brought up to date; a run that writes slowly (in real time, or held)
// has both done at least every half second. A killed run thus leaves a header
// that covers all but the last write (256 KiB at most) or the last half
// second, whichever is less. Every write is checked: on the first failure the
// device stops writing,
// keeps the header true to what is on disk, says why through Failure, and
// goes on handing blocks back unheard so that its owner can stop normally.
// Output that cannot seek (a pipe) gets the header a streaming reader expects:
// the largest sizes, as sox writes them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeaderSize = 44;
// A RIFF file's sizes are 32 bits: the data, its pad byte and the 36 bytes of
// header after the RIFF size must fit.
constexpr uint64_t kMaxData = 0xFFFFFFFFull - 36 - 1;
// What a streaming writer puts in the sizes it cannot know (sox's values).
constexpr uint32_t kStreamingData = 0x7FFFF000;
constexpr size_t kStaging = 256 * 1024;
constexpr auto kHeaderEvery = std::chrono::milliseconds(500);

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The 44-byte header of a PCM WAV file holding data bytes of 8-bit mono
// (riff: the RIFF chunk's size, 36 + data + its pad byte).
void WavHeader(uint8_t* h, uint32_t rate, uint32_t data, uint32_t riff) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, riff);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);  // PCM
  Put16(h + 22, 1);  // mono
  Put32(h + 24, rate);
  Put32(h + 28, rate);  // bytes per second
  Put16(h + 32, 1);     // block align
  Put16(h + 34, 8);     // bits per sample
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data);
}

// Writes all of n bytes at the file's position, or returns false with errno.
// *done counts what reached the file, even on failure.
bool WriteAll(int fd, const uint8_t* p, size_t n, uint64_t* done) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    *done += static_cast<uint64_t>(w);
  }
  return true;
}

class WavFile final : public WaveBackend {
 public:
  WavFile(WaveStream& stream, const WaveDriverConfig::WavFile& config) : stream_(stream), config_(config) {}
  ~WavFile() override { Stop(); }

  bool Start(std::string* error) override {
    name_ = config_.path == "-" ? "standard output" : config_.path;
    if (config_.path == "-") {
      fd_ = STDOUT_FILENO;
    } else {
      // Written through whatever the name is: a symbolic link's target, a
      // hard link's shared file, a FIFO's reader, a device. Only a regular
      // file is cut to nothing; nothing is unlinked or replaced.
      fd_ = ::open(config_.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        *error = "cannot write " + name_ + ": " + std::strerror(errno);
        return false;
      }
    }
    struct stat st {};
    const bool known = ::fstat(fd_, &st) == 0;
    if (known && S_ISREG(st.st_mode) && fd_ != STDOUT_FILENO && ::ftruncate(fd_, 0) != 0) {
      *error = "cannot write " + name_ + ": " + std::strerror(errno);
      Close();
      return false;
    }
    // The header is rewritten in place where the file can seek and writes
    // land where they are put: not on standard output opened to append (>>).
    const bool appends = (::fcntl(fd_, F_GETFL) & O_APPEND) != 0;
    seekable_ = known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && !appends && ::lseek(fd_, 0, SEEK_CUR) == 0;
    const bool pipe = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    uint8_t h[kHeaderSize];
    staging_.reserve(kStaging);
    if (!pipe) {
      if (seekable_)
        WavHeader(h, stream_.rate(), 0, 36);
      else
        WavHeader(h, stream_.rate(), kStreamingData, kStreamingData + 36);
      uint64_t written = 0;
      if (!WriteAll(fd_, h, sizeof h, &written)) {
        *error = "cannot write " + name_ + ": " + std::strerror(errno);
        Close();
        return false;
      }
    } else {
      // A pipe's header leaves with its first samples, in one write: a
      // reader that takes the format from its first read sees both.
      WavHeader(h, stream_.rate(), kStreamingData, kStreamingData + 36);
      staging_.assign(h, h + sizeof h);
      headerStaged_ = true;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      *error = std::string("cannot start the file device: ") + std::strerror(errno);
      Close();
      return false;
    }
    lastHeader_ = Clock::now();
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    if (!running_.exchange(false)) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // parked or pacing, the writer looks at running_
    thread_.join();
    ::close(wake_);
    Flush();
    if (seekable_ && !failed_.load() && (onDisk_ & 1)) {
      const uint8_t pad = 0;  // a RIFF chunk of odd length is padded to even
      uint64_t ignored = 0;
      if (WriteAll(fd_, &pad, 1, &ignored)) padded_ = true;
    }
    UpdateHeader();
    Close();
  }

  void Hold(uint64_t atByte) override {
    hold_.store(atByte);
    Wake();
  }

  bool Wakes() const override { return true; }
  void Wake() noexcept override {
    // A read-modify-write: the queued block is visible before we look, so a
    // writer that parked after its own last look at the queue is woken.
    if (parked_.fetch_add(0) == 0) return;  // the writer spins or runs: it will see the queue
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // async-signal-safe
  }

  std::string Failure() const override {
    std::lock_guard lock(failureLock_);
    return failure_;
  }

 private:
  void Close() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
    fd_ = -1;
  }

  void Fail(const std::string& why) {
    {
      std::lock_guard lock(failureLock_);
      if (!failure_.empty()) return;
      failure_ = why;
    }
    failed_.store(true);
  }

  // Sends the staging buffer to the file, then the header that covers it.
  void Flush() {
    if (staging_.empty()) return;
    // A pipe's header waits for the first samples while the device runs.
    if (headerStaged_ && staging_.size() == kHeaderSize && running_) return;
    headerStaged_ = false;
    if (!failed_.load() && !WriteAll(fd_, staging_.data(), staging_.size(), &onDisk_))
      Fail("cannot write " + name_ + ": " + std::strerror(errno));
    staging_.clear();
    UpdateHeader();
  }

  // The header's sizes as they stand on disk.
  void UpdateHeader() {
    if (!seekable_ || fd_ < 0) return;
    const auto data = static_cast<uint32_t>(onDisk_);
    uint8_t h[kHeaderSize];
    WavHeader(h, stream_.rate(), data, 36 + data + (padded_ ? 1 : 0));
    if (::pwrite(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) && !failed_.load())
      Fail("cannot write " + name_ + ": " + std::strerror(errno));
  }

  void Checkpoint() {
    Flush();
    lastHeader_ = Clock::now();
  }

  void Park() {
    parked_.store(1);
    uint32_t n;
    // Seen again after parking: a block queued meanwhile is not missed.
    if (!(Held() || !stream_.HeadRemaining(&n)) || !running_) {
      parked_.store(0);
      return;
    }
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, 100);
    uint64_t drained;
    (void)!::read(wake_, &drained, sizeof drained);
    parked_.store(0);
  }

  // The real-time writer's wait for its next block; a stop ends it at once.
  void PaceUntil(Clock::time_point due) {
    pollfd p{wake_, POLLIN, 0};
    while (running_) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
      if (left <= 0) return;
      const timespec t{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      if (::ppoll(&p, 1, &t, nullptr) > 0) {
        uint64_t drained;
        (void)!::read(wake_, &drained, sizeof drained);
      }
    }
  }

  bool Held() const { return !config_.realtime && played_ >= hold_.load(); }
  // A card passes the owner's point inside a block, and the owner acts there
  // before that block comes back: the block is played up to the point, the
  // rest once the hold moves.
  uint32_t UpToHold(uint32_t n) const {
    if (config_.realtime) return n;
    const uint64_t hold = hold_.load(), played = played_.load();  // the hold may move meanwhile: once each
    return hold <= played ? 0 : static_cast<uint32_t>(std::min<uint64_t>(n, hold - played));
  }

  // Until the completions handed back so far have been delivered and their
  // callbacks have returned (see the top of the file).
  void AwaitOwner() {
    for (int spin = 0; !stream_.Settled(); ++spin) {
      if (!running_) return;
      if (spin < 4096) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();  // a spinning core's hint to its sibling
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
      } else if (spin < 8192)
        sched_yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // an owner that is not running
    }
  }

  // Takes the block at the head of the queue into the staging buffer (turn_
  // held). raise: its completion goes to the owner by interrupt.
  void PlayOne(uint32_t n, bool raise) {
    if (staging_.size() + n > kStaging) Flush();
    const size_t at = staging_.size();
    staging_.resize(at + n);
    const uint32_t got = stream_.Pull(staging_.data() + at, n, false, raise);
    // Bytes past the limit, or after a failed write, are played unheard.
    uint64_t keep = 0;
    const uint64_t limit = std::min(config_.limit, seekable_ ? kMaxData : UINT64_MAX);
    if (!failed_.load() && played_ < limit) keep = std::min<uint64_t>(got, limit - played_);
    staging_.resize(at + keep);
    played_ += got;
    if (seekable_ && played_ > kMaxData && config_.limit > kMaxData)
      Fail(name_ + ": a WAV file holds at most 4 GiB; stopped there");
    if (Clock::now() - lastHeader_ >= kHeaderEvery) Checkpoint();
  }

  static int64_t Now() { return Clock::now().time_since_epoch().count(); }
  // The owner has waited in WaitWaveDevice lately: it drives the device.
  bool OwnerDrives() const {
    return !config_.realtime && Now() - ownerWaited_.load(std::memory_order_relaxed) <
                                    std::chrono::nanoseconds(std::chrono::milliseconds(2)).count();
  }

 public:
  bool Wait(uint32_t) override {
    if (config_.realtime) return false;
    ownerWaited_.store(Now(), std::memory_order_relaxed);
    {
      std::lock_guard lock(turn_);  // the writer finishes the block it has
      // Its completion may still be on its way as a signal: deliver it now;
      // the signal then finds nothing left.
      if (!stream_.Settled()) stream_.DeliverCompletions();
      uint32_t n = 0;
      if (!running_ || Held() || !stream_.HeadRemaining(&n)) return false;
      PlayOne(UpToHold(n), false);
    }
    stream_.DeliverCompletions();  // at interrupt time, on this thread
    return true;
  }

 private:
  void Run() {
    const Clock::time_point start = Clock::now();
    while (running_) {
      if (OwnerDrives()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::unique_lock lock(turn_);
      if (Clock::now() - lastHeader_ >= kHeaderEvery) Checkpoint();
      uint32_t n = 0;
      if (Held() || !stream_.HeadRemaining(&n)) {
        Checkpoint();
        lock.unlock();
        Park();
        continue;
      }
      PlayOne(UpToHold(n), true);
      lock.unlock();
      if (config_.realtime) {
        // The next block waits until a card playing at the open's rate would
        // have finished this one.
        PaceUntil(start + std::chrono::microseconds(played_.load() * 1'000'000 / stream_.rate()));
      } else {
        AwaitOwner();
      }
    }
  }

  WaveStream& stream_;
  const WaveDriverConfig::WavFile config_;
  std::string name_;
  int fd_ = -1;
  bool seekable_ = false;
  bool padded_ = false;
  int wake_ = -1;
  std::vector<uint8_t> staging_;
  // Bytes taken from the queue: written under turn_, read by the writer's
  // wait for its turn without it.
  std::atomic<uint64_t> played_{0};
  uint64_t onDisk_ = 0;        // data bytes the file holds
  bool headerStaged_ = false;  // a pipe's header in staging_, not yet written
  Clock::time_point lastHeader_;
  mutable std::mutex failureLock_;
  std::string failure_;
  std::atomic<bool> failed_{false};
  std::atomic<int> parked_{0};
  std::mutex turn_;  // the writer's block against the owner's, in WaitWaveDevice
  std::atomic<int64_t> ownerWaited_{0};
  std::atomic<uint64_t> hold_{UINT64_MAX};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

bool Available() { return true; }

std::unique_ptr<WaveBackend> Create(WaveStream& stream, const WaveDriverConfig& config, std::string* error) {
  if (config.wavfile.path.empty()) {
    *error = "the file device needs a file name";
    return nullptr;
  }
  return std::make_unique<WavFile>(stream, config.wavfile);
}

}  // namespace

const WaveDriver kWavFileWaveDriver{"wavfile", "WAV file device", &Available, &Create};

}  // namespace w31::mm
