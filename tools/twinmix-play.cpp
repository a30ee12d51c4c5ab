// twinmix-play: plays two looping channels through TWINMIX, on the sound
// card or into a WAV file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "cli.h"
#include "mixhost.h"

namespace {

const char kFooter[] =
    "CHANNEL is an audio file (WAV, or anything libsndfile reads) or the word 'silence'.\n"
    "Files are converted to 8-bit unsigned mono at the device rate; a channel loops\n"
    "its first 65536 samples at most (the size of one segment).\n"
    "\n"
    "The output starts with two blocks of silence (the two blocks the device is\n"
    "given first), then the mix. With --seconds S a file holds exactly S x rate\n"
    "samples, those blocks included; without it, a file holds one pass of the\n"
    "longer channel, and the card plays until Ctrl-C. A file can hold at most\n"
    "4 GiB: longer output is refused before it starts. --out - writes to standard\n"
    "output; a pipe gets the sizes a streaming reader expects (0x7FFFF000, as sox\n"
    "writes them), since the header cannot be rewritten.\n"
    "\n"
    "A progress line goes to standard error when it is a terminal.\n"
    "Ctrl-C, SIGTERM and SIGHUP end the run cleanly (the file's header is\n"
    "brought up to date, the device closed), with exit status 128 + the signal.\n"
    "\n"
    "examples:\n"
    "  twinmix-play --seconds 5 music.wav silence          # on the sound card\n"
    "  twinmix-play --seconds 5 --out mix.wav a.wav b.wav  # into a WAV file, flat out\n";

// Holds the number of the signal that came last, or 0. The handler writes it and Run reads it,
// both to leave its loop and to form the exit status. volatile sig_atomic_t is the type a handler
// may portably write.
volatile sig_atomic_t g_signal = 0;

// One --switch option: at is -1 when it was not given, samples are loaded before playing starts,
// and done is set once the host has taken them.
struct Switch {
  std::string file;
  double at = -1;
  mixhost::Samples samples;
  bool done = false;
};

double PositiveSeconds(const std::string& text) {
  const std::string refusal = "takes a number of seconds above 0, up to 1000000, not '" + text + "'";
  double v = 0;
  try {
    // The range given to Real includes 0, which is refused separately below. Both refusals share
    // one text, so the user sees the same rule either way.
    v = cli::Real(text, 0, 1e6);
  } catch (const cli::BadValue&) {
    throw cli::BadValue(refusal);
  }
  if (v <= 0) throw cli::BadValue(refusal);
  return v;
}

bool EndsWithWav(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // std::tolower is undefined for negative values other than EOF, and a plain char from a path may
  // be negative, hence the cast to unsigned char.
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".wav";
}

// "-", a .wav name, or something that is not a plain file (a FIFO, /dev/null).
bool AcceptableOutput(const std::string& path) {
  if (path == "-" || EndsWithWav(path)) return true;
  struct stat st {};
  // A path that does not exist fails stat and is refused, so a new file has to be named .wav. An
  // existing regular file without that ending is refused too, which keeps a mistyped name from
  // overwriting it.
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

mixhost::Samples Channel(const cli::Parser& cli, const std::string& what, int ch, uint32_t rate, bool quiet) {
  mixhost::Samples s;
  // Silence is an empty sample list. The word is matched exactly, so a file of that name can still
  // be given as ./silence.
  if (what == "silence") return s;
  mixhost::AudioInfo info;
  std::string error;
  if (!mixhost::LoadAudio(what, rate, &s, &info, &error)) cli.Fail(error);
  // An empty list would otherwise pass for silence, so a file without samples is an error.
  if (s.empty()) cli.Fail(what + ": no samples");
  if (info.cut && !quiet)
    std::fprintf(stderr, "twinmix-play: channel %d loops the first %zu samples of %s\n", ch, s.size(), what.c_str());
  return s;
}

std::string Plain(double v) {
  char buf[32];
  // %g drops trailing zeros, so 5 reads "5" and 0.5 reads "0.5" in the messages.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string Bar(int level) {  // level 0 to 128
  // Adding 64, half of 128, rounds to the nearest tenth: level 6 gives 124 / 128 = 0 marks and
  // level 7 gives 134 / 128 = 1.
  const int n = std::min(10, (level * 10 + 64) / 128);
  return std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(10 - n), '-');
}

int Run(int argc, char** argv) {
  // A rate or block of 0 means not given, since the options accept neither as a value; both are
  // filled in after parsing.
  uint32_t rate = 0, block = 0;
  int vol[2] = {100, 100};
  double seconds = -1;
  Switch sw[2];
  std::string out, device;
  bool realtime = false, listDevices = false, quiet = false;

  cli::Parser cli("twinmix-play", "CHANNEL0 CHANNEL1", "Plays two looping channels mixed by TWINMIX, on the sound card or into a WAV file.");
  auto whole = [](long lo, long hi) { return [lo, hi](const std::string& v) { return cli::Integer(v, lo, hi); }; };
  auto switchValue = [](Switch* s) {
    return [s](const std::string& v) {
      const size_t at = v.rfind('@');
      if (at == std::string::npos || at == 0) throw cli::BadValue("takes FILE@SEC, not '" + v + "'");
      s->file = v.substr(0, at);
      try {
        s->at = cli::Real(v.substr(at + 1), 0, 1e6);
      } catch (const cli::BadValue&) {
        throw cli::BadValue("takes FILE@SEC, SEC from 0 to 1000000 seconds, not '" + v + "'");
      }
    };
  };
  cli.Value("rate", "HZ", "device rate (default: CHANNEL0's rate; 22050 when it is silence)",
            [&](const std::string& v) { rate = static_cast<uint32_t>(whole(mixhost::kMinRate, mixhost::kMaxRate)(v)); })
      .Value("block", "N",
             "bytes mixed per block, 1 to 3675 (default: 50 ms at the rate, at most\n3675: short enough to stop and "
             "switch promptly, long enough that\nthe second block covers scheduling delays)",
             [&](const std::string& v) { block = static_cast<uint32_t>(whole(1, AUDIOBLKSIZE)(v)); })
      .Value("vol0", "P", "volume of channel 0 in percent, 0 to 200 (default 100)",
             [&](const std::string& v) { vol[0] = static_cast<int>(whole(0, 200)(v)); })
      .Value("vol1", "P", "volume of channel 1 in percent, 0 to 200 (default 100)",
             [&](const std::string& v) { vol[1] = static_cast<int>(whole(0, 200)(v)); })
      .Value("seconds", "S", "play S seconds (above 0; a file then holds round(S x rate) samples)",
             [&](const std::string& v) { seconds = PositiveSeconds(v); })
      .Value("switch0", "FILE@SEC", "once SEC seconds have been played, hand channel 0 over to FILE", switchValue(&sw[0]))
      .Value("switch1", "FILE@SEC", "the same for channel 1", switchValue(&sw[1]))
      .Value("out", "FILE.wav",
             "write what is played to a WAV file instead of the sound card\n(a name ending in .wav; '-' for standard output, or an\nexisting device or FIFO)",
             [&](const std::string& v) {
               if (!AcceptableOutput(v)) throw cli::BadValue("writes WAV only: give a name ending in .wav, not '" + v + "'");
               out = v;
             })
      .Flag("realtime", 0, "with --out, pace the file like a sound card", &realtime)
      .Value("device", "NAME", "the sound card to play on, by name (see --list-devices)",
             [&](const std::string& v) { device = v; })
      .Flag("list-devices", 0, "list the sound cards by name and exit", &listDevices)
      .Flag("quiet", 'q', "no progress line and no report at the end", &quiet)
      .Operands(0, 2)  // none with --list-devices: counted below
      .Footer(kFooter);
  const std::vector<std::string> channels = cli.Parse(argc, argv);

  if (listDevices) {
    if (!channels.empty()) cli.Fail("--list-devices takes no channels");
    const std::vector<std::string> names = w31::mm::WaveDeviceNames();
    if (names.empty()) cli.Fail("no sound card found");
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (channels.size() != 2) cli.Fail("needs CHANNEL0 CHANNEL1 (see twinmix-play --help)");
  if (!out.empty() && out != "-") cli.CheckWritable("out", out);
  if (realtime && out.empty()) cli.Fail("--realtime goes with --out");
  if (!device.empty() && !out.empty()) cli.Fail("--device names a sound card; it does not go with --out");

  if (rate == 0) {
    rate = 22050;
    std::string error;
    if (channels[0] != "silence" && !mixhost::AudioRate(channels[0], &rate, &error)) cli.Fail(error);
    // The option checks its own range, but a rate read from the file has not been checked yet.
    // Both channels are then loaded at this one rate.
    if (rate < mixhost::kMinRate || rate > mixhost::kMaxRate)
      cli.Fail(channels[0] + ": a rate of " + std::to_string(rate) + " Hz; files from 1000 to 192000 Hz are played");
  }
  // A sample is one byte, so a twentieth of the rate is 50 ms in bytes: 22050 Hz gives 1102. At
  // 96000 Hz it would be 4800, which is cut to AUDIOBLKSIZE.
  if (block == 0) block = std::min<uint32_t>(AUDIOBLKSIZE, std::max<uint32_t>(1, rate / 20));

  mixhost::Samples samples[2];
  for (int ch = 0; ch < 2; ++ch) {
    samples[ch] = Channel(cli, channels[ch], ch, rate, quiet);
    // Loaded now, so that a bad file is refused before anything plays and the switch itself has no
    // reading or converting to wait for.
    if (sw[ch].at >= 0) sw[ch].samples = Channel(cli, sw[ch].file, ch, rate, quiet);
  }

  // Where the output ends, in bytes played (UINT64_MAX: at Ctrl-C).
  uint64_t end = UINT64_MAX;
  if (seconds > 0) {
    // Bytes and samples are the same count here: 0.5 s at 22050 Hz is 11025. A time that rounds to
    // 0 is refused on the next line.
    end = static_cast<uint64_t>(std::llround(seconds * rate));
    if (end == 0) cli.Fail("--seconds " + Plain(seconds) + " is less than one sample at " + std::to_string(rate) + " Hz");
  } else if (!out.empty()) {
    const size_t longer = std::max(samples[0].size(), samples[1].size());
    if (longer == 0) cli.Fail("both channels are silence: give --seconds to write a file of silence");
    // The two blocks of silence come on top of the pass: blocks of 1102 and 50000 samples end at
    // 2204 + 50000 = 52204.
    end = 2ull * block + longer;  // one pass of the longer channel, as sox -m gives
  }
  if (!out.empty() && end > 0xFFFFFFFFull - 37)
    cli.Fail("--seconds " + Plain(seconds) + " at " + std::to_string(rate) +
             " Hz is more than a WAV file holds (4 GiB)");
  for (int ch = 0; ch < 2; ++ch) {
    if (sw[ch].at < 0 || end == UINT64_MAX) continue;
    // A switch has to fall before the last byte played. The rounding up matches holdPoint and the
    // loop below, and the three must agree: a hold short of the point where the loop acts would
    // leave the host waiting there.
    if (std::ceil(sw[ch].at * rate) >= static_cast<double>(end))
      cli.Fail("--switch" + std::to_string(ch) + " " + sw[ch].file + "@" + Plain(sw[ch].at) +
               " is past the end of the output (" + Plain(static_cast<double>(end) / rate) + " s)");
  }

  // The command line is accepted: from here on something is played.
  w31::mm::WaveDriverConfig driver;
  driver.device = device;
  if (!out.empty()) {
    driver.driver = "wavfile";
    driver.path = out;
    driver.realtime = realtime;
    driver.limit = end;
  }
  // Comes before the device count and Host::Create, so that both see the chosen driver.
  w31::mm::SelectWaveDriver(driver);
  if (out.empty() && waveOutGetNumDevs() == 0) cli.Fail("no sound device here; use --out FILE.wav to write a file");

  std::string error;
  auto host = mixhost::Host::Create(&error);
  if (!host) cli.Fail(error);
  for (int ch = 0; ch < 2; ++ch) {
    host->SetChannel(ch, samples[ch]);
    host->SetVolume(ch, vol[ch]);
  }
  host->SetBlockLength(block);

  struct sigaction sa {};
  // The handler just stores the number; printing or stopping the host is not allowed in a signal
  // handler, so the loop does the rest. It is installed after the checks above, so until then a
  // signal ends the program in the default way.
  sa.sa_handler = [](int sig) { g_signal = sig; };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, said as such

  // The next moment the host acts on: a file written as fast as possible
  // waits there for us, so the actions land where they would on a card.
  auto holdPoint = [&] {
    // With the end at 110250 and switches at 22050 and 44100, this gives 22050 first, then 44100
    // once the first is done, then 110250. With no end and no switch pending it is UINT64_MAX.
    uint64_t at = end;
    for (const Switch& s : sw)
      if (s.at >= 0 && !s.done) at = std::min(at, static_cast<uint64_t>(std::ceil(s.at * rate)));
    return at;
  };
  if (!host->Start(rate, &error, holdPoint())) cli.Fail(error + (out.empty() ? "; use --out FILE.wav to write a file" : ""));
  if (!quiet)
    std::fprintf(stderr, "twinmix-play: %s at %u Hz, %u-byte blocks\n",
                 out.empty() ? "playing on the sound card" : ("writing " + (out == "-" ? std::string("standard output") : out)).c_str(),
                 rate, block);

  const bool progress = !quiet && ::isatty(2);
  const double total = end == UINT64_MAX ? -1 : static_cast<double>(end) / rate;
  auto last = std::chrono::steady_clock::now();
  std::string failure;
  while (!g_signal) {
    // Read once per turn, so that the end, the switches and the progress line go by the same
    // position.
    const uint64_t played = host->Stats().bytesPlayed;
    if (played >= end) break;
    if (failure = host->DeviceError(); !failure.empty()) break;
    bool acted = false;
    for (int ch = 0; ch < 2; ++ch) {
      if (sw[ch].at >= 0 && !sw[ch].done && static_cast<double>(played) >= std::ceil(sw[ch].at * rate)) {
        // A hand-over that returns false leaves done unset and is tried again on the next turn.
        sw[ch].done = host->HandOver(ch, sw[ch].samples);
        acted |= sw[ch].done;
      }
    }
    // Moved on after both channels have been tried. If two switches share a moment and one was not
    // taken, holdPoint gives that moment again and the host is still held there.
    if (acted) host->Hold(holdPoint());
    // At most about five updates a second. The carriage return in the text rewrites the same
    // terminal line.
    if (progress && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200)) {
      last = std::chrono::steady_clock::now();
      const double t = static_cast<double>(played) / rate;
      const std::string of = total < 0 ? "" : " of " + Plain(total) + " s";
      std::fprintf(stderr, "\r%8.1f s%s   channel 0 %s   channel 1 %s ", t, of.c_str(), Bar(host->Level(0, block)).c_str(),
                   Bar(host->Level(1, block)).c_str());
    }
    host->Wait(1);
  }
  // The output ends here: at --seconds (the blocks mixed ahead are not
  // wanted), at a signal or a failed write.
  const auto st = host->Stop(false);
  // Asked once more because a failure may come after the loop's last look, for instance while
  // stopping. A failure already found is kept.
  if (failure.empty()) failure = host->DeviceError();
  // Ends the progress line, which has no newline of its own, so that the next message starts on a
  // fresh line.
  if (progress) std::fputc('\n', stderr);
  if (!failure.empty()) cli.Fail(failure);
  if (!quiet) {
    // The blocks the output holds, the last perhaps in part (however far
    // the device had got past the end when it stopped).
    const uint64_t kept = std::min(st.bytesPlayed, end);
    // Rounds up, so a block played in part counts: 110250 bytes in blocks of 1102 are 100 full
    // ones and 50 bytes more, reported as 101.
    const uint64_t blocks = (kept + block - 1) / block;
    std::fprintf(stderr, "twinmix-play: %.2f s played in %llu blocks, %llu underruns%s\n",
                 static_cast<double>(kept) / rate, static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(st.underruns), g_signal ? ", stopped by a signal" : "");
  }
  // SIGINT (2) gives 130 and SIGTERM (15) gives 143, as shells report them. A device failure has
  // gone to Fail above, so it takes precedence over a signal.
  return g_signal ? 128 + g_signal : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here makes an exception unwind Run, so its locals, the host among them, are destroyed
  // before the program exits with status 1. bad_alloc has to come before std::exception, its base
  // class, or its handler would not be reached.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "twinmix-play: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twinmix-play: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "twinmix-play: stopped by an unexpected error\n");
  }
  return 1;
}
