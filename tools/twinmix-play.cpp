// twinmix-play: plays two looping channels through TWINMIX, on the sound
// card or into a WAV file.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mixhost.h"

namespace {

const char kUsage[] =
    "usage: twinmix-play [options] CHANNEL0 CHANNEL1\n"
    "  CHANNEL is an audio file (WAV, or anything libsndfile reads) or the word 'silence'.\n"
    "  Files are converted to 8-bit unsigned mono at the device rate; a channel loops\n"
    "  its first 65536 samples at most (the size of one segment).\n"
    "options:\n"
    "  --rate HZ          device rate (default: CHANNEL0's rate; 22050 when it is silence)\n"
    "  --block N          bytes mixed per block, 1 to 3675 (default: 50 ms at the rate,\n"
    "                     at most 3675; short enough to stop and switch promptly, long\n"
    "                     enough that the second block covers scheduling delays)\n"
    "  --vol0 P, --vol1 P volume of a channel in percent, 0 to 200 (default 100)\n"
    "  --seconds S        stop once S seconds have been played (default: until Ctrl-C)\n"
    "  --switch0 FILE@SEC, --switch1 FILE@SEC\n"
    "                     once SEC seconds have been played, hand the channel over to FILE\n"
    "  --out FILE.wav     write what is played to a WAV file instead of the sound card\n"
    "  --realtime         with --out, pace the file like a sound card\n";

volatile sig_atomic_t g_interrupted = 0;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "twinmix-play: %s\n", message.c_str());
  std::exit(1);
}

long Number(const char* option, const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi)
    Fail(std::string(option) + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
         ", not '" + text + "'");
  return v;
}

double Seconds(const char* option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end || !(v >= 0) || v > 1e6) Fail(std::string(option) + " takes seconds, not '" + text + "'");
  return v;
}

struct Switch {
  std::string file;
  double at = -1;
  mixhost::Samples samples;
  bool done = false;
};

mixhost::Samples Channel(const std::string& what, int ch, uint32_t rate) {
  mixhost::Samples s;
  if (what == "silence") return s;
  uint32_t fileRate = 0;
  std::string error;
  if (!mixhost::LoadAudio(what, rate, &s, &fileRate, &error)) Fail(error);
  if (s.empty()) Fail(what + ": no samples");
  if (s.size() > 0x10000) {
    std::fprintf(stderr, "twinmix-play: channel %d loops the first 65536 of %zu samples of %s\n", ch, s.size(),
                 what.c_str());
    s.resize(0x10000);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rate = 0, block = 0;
  int vol[2] = {100, 100};
  double seconds = -1;
  Switch sw[2];
  std::string out;
  bool realtime = false;
  const char* channels[2] = {nullptr, nullptr};
  int nchan = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--rate") {
      rate = static_cast<uint32_t>(Number("--rate", value(), 1000, 192000));
    } else if (a == "--block") {
      block = static_cast<uint32_t>(Number("--block", value(), 1, AUDIOBLKSIZE));
    } else if (a == "--vol0" || a == "--vol1") {
      vol[a == "--vol1"] = static_cast<int>(Number(a.c_str(), value(), 0, 200));
    } else if (a == "--seconds") {
      seconds = Seconds("--seconds", value());
    } else if (a == "--switch0" || a == "--switch1") {
      const std::string v = value();
      const size_t at = v.rfind('@');
      if (at == std::string::npos || at == 0) Fail(a + " takes FILE@SEC, not '" + v + "'");
      Switch& s = sw[a == "--switch1"];
      s.file = v.substr(0, at);
      s.at = Seconds(a.c_str(), v.substr(at + 1).c_str());
    } else if (a == "--out") {
      out = value();
    } else if (a == "--realtime") {
      realtime = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      Fail("unknown option " + a + " (see --help)");
    } else if (nchan < 2) {
      channels[nchan++] = argv[i];
    } else {
      Fail("more than two channels given (see --help)");
    }
  }
  if (nchan != 2) Fail("two channels are needed: CHANNEL0 CHANNEL1 (see --help)");
  if (realtime && out.empty()) Fail("--realtime goes with --out");

  if (rate == 0) {
    rate = 22050;
    std::string error;
    if (std::strcmp(channels[0], "silence") != 0 && !mixhost::AudioRate(channels[0], &rate, &error)) Fail(error);
    if (rate < 1000 || rate > 192000) Fail(std::string(channels[0]) + ": a rate the device cannot play");
  }
  if (block == 0) block = std::min<uint32_t>(AUDIOBLKSIZE, std::max<uint32_t>(1, rate / 20));

  w31::mm::WaveDriverConfig driver;
  if (!out.empty()) {
    driver.driver = "wavfile";
    driver.path = out;
    driver.realtime = realtime;
  }
  w31::mm::SelectWaveDriver(driver);
  if (out.empty() && waveOutGetNumDevs() == 0) Fail("no sound device here; use --out FILE.wav to write a file");

  std::string error;
  auto host = mixhost::Host::Create(&error);
  if (!host) Fail(error);
  for (int ch = 0; ch < 2; ++ch) {
    host->SetChannel(ch, Channel(channels[ch], ch, rate));
    host->SetVolume(ch, vol[ch]);
    if (sw[ch].at >= 0) sw[ch].samples = Channel(sw[ch].file, ch, rate);
  }
  host->SetBlockLength(block);

  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!host->Start(rate, &error)) Fail(error + (out.empty() ? "; use --out FILE.wav to write a file" : ""));
  std::fprintf(stderr, "twinmix-play: %s at %u Hz, %u-byte blocks\n",
               out.empty() ? "playing on the sound card" : ("writing " + out).c_str(), rate, block);

  const bool progress = ::isatty(2);
  auto last = std::chrono::steady_clock::now();
  // The next moment the host acts on: a file written as fast as possible
  // waits there for us, so the actions land where they would on a card.
  auto nextHold = [&] {
    double t = seconds;
    for (const Switch& s : sw)
      if (s.at >= 0 && !s.done && (t < 0 || s.at < t)) t = s.at;
    host->Hold(t < 0 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(t * rate)));
  };
  nextHold();
  while (!g_interrupted) {
    const double played = host->SecondsPlayed();
    if (seconds >= 0 && played >= seconds) break;
    bool acted = false;
    for (int ch = 0; ch < 2; ++ch) {
      if (sw[ch].at >= 0 && !sw[ch].done && played >= sw[ch].at) {
        sw[ch].done = host->HandOver(ch, sw[ch].samples);
        acted |= sw[ch].done;
      }
    }
    if (acted) nextHold();
    if (progress && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200)) {
      last = std::chrono::steady_clock::now();
      const auto st = host->Stats();
      std::fprintf(stderr, "\r%8.1f s played   channel 0 at %5u   channel 1 at %5u   underruns %llu ", played,
                   host->ReadPosition(0), host->ReadPosition(1), static_cast<unsigned long long>(st.underruns));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto st = host->Stop();
  std::fprintf(stderr, "%stwinmix-play: %.2f s played in %llu blocks, %llu underruns\n", progress ? "\n" : "",
               static_cast<double>(st.bytesPlayed) / rate, static_cast<unsigned long long>(st.blocksPlayed),
               static_cast<unsigned long long>(st.underruns));
  return 0;
}
