// The file device: what is played goes to a WAV file (8-bit unsigned mono at
// the open's rate), block by block, either as fast as the callback cycle
// allows or paced in real time like a sound card.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// The 44-byte header of a PCM WAV file holding data bytes of 8-bit mono.
void WavHeader(uint8_t* h, uint32_t rate, uint32_t data) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);     // PCM
  Put16(h + 22, 1);     // mono
  Put32(h + 24, rate);
  Put32(h + 28, rate);  // bytes per second
  Put16(h + 32, 1);     // block align
  Put16(h + 34, 8);     // bits per sample
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data);
}

class WavFile final : public WaveBackend {
 public:
  WavFile(WaveStream& stream, const WaveDriverConfig& config) : stream_(stream), config_(config) {}
  ~WavFile() override { Stop(); }

  bool Start(std::string* error) override {
    file_ = std::fopen(config_.path.c_str(), "wb");
    if (!file_) {
      *error = "cannot write " + config_.path + ": " + std::strerror(errno);
      return false;
    }
    uint8_t h[44];
    WavHeader(h, stream_.rate(), 0);
    std::fwrite(h, 1, sizeof h, file_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() override {
    if (!running_.exchange(false)) return;
    Wake();
    thread_.join();
    ::close(wake_);
    // The sizes, now that they are known.
    uint8_t h[44];
    WavHeader(h, stream_.rate(), data_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    std::fclose(file_);
    file_ = nullptr;
  }

  void Hold(uint64_t atByte) override {
    hold_.store(atByte);
    Wake();
  }

  void Wake() noexcept override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // async-signal-safe
  }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::vector<uint8_t> block;
    while (running_) {
      uint32_t n = 0;
      const bool held = !config_.realtime && data_ >= hold_.load();
      if (held || !stream_.HeadRemaining(&n)) {
        pollfd p{wake_, POLLIN, 0};
        ::poll(&p, 1, 100);
        uint64_t drained;
        (void)!::read(wake_, &drained, sizeof drained);
        continue;
      }
      block.resize(n);
      const uint32_t got = stream_.Pull(block.data(), n, false);
      std::fwrite(block.data(), 1, got, file_);
      data_ += got;
      if (config_.realtime) {
        // The block has been handed back; the next one waits until a card
        // playing at the open's rate would have finished this one.
        const auto due = start + std::chrono::microseconds(uint64_t{data_} * 1'000'000 / stream_.rate());
        std::this_thread::sleep_until(due);
      } else {
        // Flat out, completions would follow each other so closely that the
        // owner thread never left its interrupts: leave it a moment to run.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }

  WaveStream& stream_;
  WaveDriverConfig config_;
  FILE* file_ = nullptr;
  int wake_ = -1;
  uint32_t data_ = 0;
  std::atomic<uint64_t> hold_{UINT64_MAX};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

bool Available() { return true; }

std::unique_ptr<WaveBackend> Create(WaveStream& stream, const WaveDriverConfig& config, std::string* error) {
  if (config.path.empty()) {
    *error = "the file device needs a file name";
    return nullptr;
  }
  return std::make_unique<WavFile>(stream, config);
}

}  // namespace

const WaveDriver kWavFileWaveDriver{"wavfile", "WAV file device", &Available, &Create};

}  // namespace w31::mm
