// The simulated wave device: blocks are played when a test says so, and the
// played bytes are kept for the test to read.
#include <atomic>

#include "backends/sim/sim_internal.h"
#include "mmsystem/wavedrv_internal.h"

namespace w31::mm {
namespace {

// Playback advances only inside PlayNextBlock: the handle is resolved to its backend, the head
// block's remaining bytes move from the stream into a log, and completions are delivered on the
// calling thread. No thread or clock runs here.
std::atomic<bool> g_available{true};

class SimWave final : public WaveBackend {
 public:
  explicit SimWave(WaveStream& stream) : stream_(stream) {}
  bool Start(std::string*) override { return true; }
  void Stop() override {}
  bool Synchronous() const override { return true; }

  bool PlayNext() {
    uint32_t n = 0;
    if (!stream_.HeadRemaining(&n)) return false;
    // Appends after earlier blocks: with 100 bytes kept, a block of 50 lands at offsets 100 to
    // 149.
    const size_t at = bytes_.size();
    bytes_.resize(at + n);
    if (n) stream_.Pull(bytes_.data() + at, n, false);
    // Journaled before the completions are delivered, so this entry precedes any the owner's
    // callback makes.
    sim::Record(sim::Format("play(0x%04X, %u bytes)", stream_.handle(), n));
    stream_.DeliverCompletions();
    return true;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  WaveStream& stream_;
  std::vector<uint8_t> bytes_;
};

bool Available() { return g_available.load(); }

std::unique_ptr<WaveBackend> Create(WaveStream& stream, const WaveDriverConfig&, std::string*) {
  return std::make_unique<SimWave>(stream);
}

SimWave* SimOf(uint16_t hwo) {
  WaveStream* s = StreamOf(hwo);
  // Null also when another driver's backend serves the stream; callers turn that into false or an
  // empty log.
  return s ? dynamic_cast<SimWave*>(s->backend()) : nullptr;
}

}  // namespace

const WaveDriver kSimWaveDriver{"sim", "simulated wave device", &Available, &Create};

}  // namespace w31::mm

namespace w31::sim {

bool PlayNextBlock(uint16_t hwo) {
  mm::SimWave* d = mm::SimOf(hwo);
  return d && d->PlayNext();
}

std::vector<uint8_t> PlayedBytes(uint16_t hwo) {
  mm::SimWave* d = mm::SimOf(hwo);
  return d ? d->bytes() : std::vector<uint8_t>{};
}

void SetWaveDeviceAvailable(bool available) { mm::g_available.store(available); }

}  // namespace w31::sim
