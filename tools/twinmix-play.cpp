// twinmix-play: plays two looping channels through TWINMIX, on the sound
// card or into a WAV file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "cli.h"
#include "audiofile.h"
#include "mixhost.h"

namespace {

const char kFooter[] =
    "CHANNEL is an audio file (WAV, or anything libsndfile reads; a pipe too), '-' for\n"
    "standard input, or the word 'silence'.\n"
    "Files are converted to 8-bit unsigned mono at the device rate, and each loops\n"
    "whole: one longer than a segment (65536 samples) streams through the channel's\n"
    "buffer, refilled behind the mixer as it plays. A refill that comes too late\n"
    "leaves a gap of silence, counted in the closing line like an underrun.\n"
    "\n"
    "The output starts with two blocks of silence (the two blocks the device is\n"
    "given first), then the mix. With --seconds S a file holds exactly S x rate\n"
    "samples, those blocks included; without it, a file holds one pass of the\n"
    "longer channel, and the card plays until Ctrl-C. A file can hold at most\n"
    "4 GiB: longer output is refused before it starts. --out - writes to standard\n"
    "output; a pipe gets the sizes a streaming reader expects (0x7FFFF000, as sox\n"
    "writes them), since the header cannot be rewritten.\n"
    "\n"
    "A progress line goes to standard error when it is a terminal and the run\n"
    "passes a second (none with -q). A signal's last line says what was done:\n"
    "  twinmix-play: stopped by SIGINT after 2.31 s; 2.20 s written to mix.wav\n"
    "Ctrl-C, SIGTERM and SIGHUP end the run cleanly (the file's header is\n"
    "brought up to date, the device closed), with exit status 128 + the signal.\n"
    "\n"
    "examples:\n"
    "  twinmix-play --seconds 5 music.wav silence          # on the sound card\n"
    "  twinmix-play --seconds 5 --out mix.wav a.wav b.wav  # into a WAV file, flat out\n";

volatile sig_atomic_t g_signal = 0;
const auto g_start = std::chrono::steady_clock::now();

// Seconds since the program started.
double Elapsed() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count(); }

struct Switch {
  std::string file;
  double at = -1;  // seconds; below 0: none
  mixhost::Samples samples;
  std::unique_ptr<mixhost::AudioFile> stream;  // a file longer than a segment
  bool done = false;
};

// The command line as given.
struct Options {
  uint32_t rate = 0, block = 0;
  int vol[2] = {100, 100};
  double seconds = -1;
  Switch sw[2];
  std::string out, device;
  bool realtime = false, listDevices = false;
};

// What the command line makes of it.
struct Plan {
  uint32_t rate = 0, block = 0;
  mixhost::Samples samples[2];
  std::unique_ptr<mixhost::AudioFile> stream[2];  // a channel longer than a segment
  uint64_t end = UINT64_MAX;                      // bytes played where the output ends (UINT64_MAX: at a signal)
};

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

// The byte where a switch is due.
uint64_t DueAt(const Switch& s, uint32_t rate) { return static_cast<uint64_t>(std::ceil(s.at * rate)); }

// A stream's samples for the host's refills.
mixhost::Host::Source SourceOf(mixhost::AudioFile* f) {
  return [f](uint8_t* out, uint32_t n) { return f->Take(out, n); };
}

void DefineOptions(cli::Parser& cli, Options* o) {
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
  cli.Value(
         "rate", "HZ", "device rate (default: CHANNEL0's rate; 22050 when it is silence)",
         [=](const std::string& v) { o->rate = static_cast<uint32_t>(whole(mixhost::kMinRate, mixhost::kMaxRate)(v)); })
      .Value("block", "N",
             "bytes mixed per block, 1 to 3675 (default: 50 ms at the rate, at most\n3675: short enough to stop and "
             "switch promptly, long enough that\nthe second block covers scheduling delays)",
             [=](const std::string& v) { o->block = static_cast<uint32_t>(whole(1, AUDIOBLKSIZE)(v)); })
      .Value("vol0", "P", "volume of channel 0 in percent, 0 to 200 (default 100)",
             [=](const std::string& v) { o->vol[0] = static_cast<int>(whole(0, 200)(v)); })
      .Value("vol1", "P", "volume of channel 1 in percent, 0 to 200 (default 100)",
             [=](const std::string& v) { o->vol[1] = static_cast<int>(whole(0, 200)(v)); })
      .Value("seconds", "S",
             std::string("play S seconds, ") + cli::kSecondsRange + " (a file then holds\nround(S x rate) samples)",
             [=](const std::string& v) { o->seconds = cli::Seconds(v); })
      .Value("switch0", "FILE@SEC",
             "at SEC seconds, hand channel 0 over to FILE (its samples start\nwith the block after next)",
             switchValue(&o->sw[0]))
      .Value("switch1", "FILE@SEC", "the same for channel 1", switchValue(&o->sw[1]))
      .Value("out", "FILE.wav",
             "write what is played to a WAV file instead of the sound card\n(a name ending in .wav; '-' for standard "
             "output, or an\nexisting device or FIFO)",
             [=](const std::string& v) { o->out = v; })
      .Flag("realtime", 0, "with --out, pace the file like a sound card", &o->realtime)
      .Value("device", "NAME", "the sound card to play on, by name (see --list-devices)",
             [=](const std::string& v) { o->device = v; })
      .Flag("list-devices", 0, "list the sound cards by name and exit", &o->listDevices)
      .Verbose("say nothing but errors: no progress line, no opening line\nand no report at the end",
               "also say what each channel holds once it is read")
      .Operands(0, 2)  // none with --list-devices: counted below
      .Footer(kFooter);
}

int ListDevices(const cli::Parser& cli, const std::vector<std::string>& channels) {
  if (!channels.empty()) cli.Fail("--list-devices takes no channels");
  cli.NeedStandardOutput("the list of sound cards");
  const std::vector<std::string> names = w31::mm::WaveDeviceNames();
  if (names.empty()) cli.Fail("no sound card found");
  for (const std::string& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

void CheckCombination(const cli::Parser& cli, const Options& o, const std::vector<std::string>& channels) {
  if (channels.size() != 2) cli.Fail("needs CHANNEL0 CHANNEL1 (see twinmix-play --help)");
  if (!o.out.empty()) cli.CheckWavOutput("out", o.out);
  if (o.realtime && o.out.empty()) cli.Fail("--realtime goes with --out");
  if (!o.device.empty() && !o.out.empty()) cli.Fail("--device names a sound card; it does not go with --out");
}

// Opens every file named once, before any is read: the device rate comes
// from channel 0's header, and a pipe cannot be opened twice.
void ReadChannels(const cli::Parser& cli, Options& o, const std::vector<std::string>& channels, Plan* plan) {
  const std::string* names[4] = {&channels[0], &channels[1], o.sw[0].at >= 0 ? &o.sw[0].file : nullptr,
                                 o.sw[1].at >= 0 ? &o.sw[1].file : nullptr};
  if (std::count_if(std::begin(names), std::end(names), [](const std::string* n) { return n && *n == "-"; }) > 1)
    cli.Fail("standard input ('-') can be read for one channel only");
  std::unique_ptr<mixhost::AudioFile> files[4];
  for (int k = 0; k < 4; ++k) {
    if (!names[k]) continue;
    if (*names[k] == "silence") {
      cli::Say(cli::Verbosity::kVerbose, "%s %d: silence", k < 2 ? "channel" : "switch", k % 2);
      continue;
    }
    cli.CheckReadable(k < 2 ? *names[k] : "--switch" + std::to_string(k - 2) + " " + *names[k], *names[k]);
    std::string error;
    if (!(files[k] = mixhost::AudioFile::Open(*names[k], &error))) cli.Fail(error);
  }
  plan->rate = o.rate ? o.rate : files[0] ? files[0]->rate() : 22050;
  plan->block = o.block ? o.block : std::min<uint32_t>(AUDIOBLKSIZE, std::max<uint32_t>(1, plan->rate / 20));
  for (int k = 0; k < 4; ++k) {
    if (!names[k]) continue;
    mixhost::Samples& s = k < 2 ? plan->samples[k] : o.sw[k - 2].samples;
    if (!files[k]) continue;  // silence: no samples
    mixhost::AudioInfo info;
    std::string error;
    if (!files[k]->Read(plan->rate, &s, &info, &error)) cli.Fail(error);
    if (s.empty()) cli.Fail(files[k]->name() + ": no samples");
    cli::Say(cli::Verbosity::kVerbose, "%s %d: %s, %zu samples at %u Hz%s", k < 2 ? "channel" : "switch", k % 2,
             files[k]->name().c_str(), s.size(), plan->rate, info.longer ? ", streamed (longer than a segment)" : "");
    if (info.longer) (k < 2 ? plan->stream[k] : o.sw[k - 2].stream) = std::move(files[k]);
  }
}

// Where the output ends, and that a file holds it and every switch lies
// before it.
void PlanEnd(const cli::Parser& cli, const Options& o, Plan* plan) {
  const uint32_t rate = plan->rate;
  if (o.seconds > 0) {
    plan->end = static_cast<uint64_t>(std::llround(o.seconds * rate));
    if (plan->end == 0)
      cli.Fail("--seconds " + Plain(o.seconds) + " is less than one sample at " + std::to_string(rate) + " Hz");
  } else if (!o.out.empty()) {
    uint64_t longer = 0;
    for (int ch = 0; ch < 2; ++ch) {
      // A stream's pass is converted once now to be counted (a pipe's is kept).
      const uint64_t n = plan->stream[ch] ? plan->stream[ch]->PassLength() : plan->samples[ch].size();
      if (plan->stream[ch] && !plan->stream[ch]->Error().empty()) cli.Fail(plan->stream[ch]->Error());
      longer = std::max(longer, n);
    }
    if (longer == 0) cli.Fail("both channels are silence: give --seconds to write a file of silence");
    plan->end = 2ull * plan->block + longer;  // one pass of the longer channel, as sox -m gives
  }
  if (!o.out.empty() && plan->end > 0xFFFFFFFFull - 37)
    cli.Fail("--seconds " + Plain(o.seconds) + " at " + std::to_string(rate) +
             " Hz is more than a WAV file holds (4 GiB)");
  for (int ch = 0; ch < 2; ++ch) {
    const Switch& s = o.sw[ch];
    if (s.at < 0 || plan->end == UINT64_MAX) continue;
    if (DueAt(s, rate) >= plan->end)
      cli.Fail("--switch" + std::to_string(ch) + " " + s.file + "@" + Plain(s.at) + " is past the end of the output (" +
               Plain(static_cast<double>(plan->end) / rate) + " s)");
  }
}

// The device to open: the sound card, or the file with the output's end as
// its limit.
void SelectDevice(const cli::Parser& cli, const Options& o, const Plan& plan) {
  w31::mm::WaveDriverConfig driver;
  driver.sdl.device = o.device;
  if (!o.out.empty()) {
    driver.driver = "wavfile";
    driver.wavfile.path = o.out;
    driver.wavfile.realtime = o.realtime;
    driver.wavfile.limit = plan.end;
  }
  w31::mm::SelectWaveDriver(driver);
  if (o.out.empty() && waveOutGetNumDevs() == 0)
    cli.Fail(w31::mm::LastWaveError() + "; use --out FILE.wav to write a file");
}

// The next byte the program acts at: a file written as fast as possible
// waits there for it (see HoldWaveDevice), so the actions land where they
// would on a card.
uint64_t NextHold(const Options& o, const Plan& plan) {
  uint64_t at = plan.end;
  for (const Switch& s : o.sw)
    if (s.at >= 0 && !s.done) at = std::min(at, DueAt(s, plan.rate));
  return at;
}

// Loads TWINMIX, fills the record and starts the device, held at the first
// action before its first block is queued: however late this thread gets to
// run afterwards, a file is the same.
std::unique_ptr<mixhost::Host> StartHost(const cli::Parser& cli, const Options& o, const Plan& plan) {
  std::string error;
  auto host = mixhost::Host::Create(&error);
  if (!host) cli.Fail(error);
  host->SetBlockLength(plan.block);  // first: the streams' hold counts in blocks
  for (int ch = 0; ch < 2; ++ch) {
    if (plan.stream[ch])
      host->SetStream(ch, SourceOf(plan.stream[ch].get()));
    else
      host->SetChannel(ch, plan.samples[ch]);
    host->SetVolume(ch, o.vol[ch]);
  }
  host->Hold(NextHold(o, plan));
  if (host->Start(plan.rate, &error)) return host;
  if (g_signal) {  // while the open waited (a FIFO waits for its reader)
    cli::SayStopped(g_signal, Elapsed(), "nothing written (" + error + ")");
    std::exit(128 + g_signal);
  }
  cli.Fail(error + (o.out.empty() ? "; use --out FILE.wav to write a file" : ""));
}

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { g_signal = sig; };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Hands over the channels whose switch is due. A switch due at byte d is
// made while the block that holds d plays: once the block before it has come
// back (and mixed the block after it), before that block itself comes back.
// Its samples then start two blocks on, at block d / block + 2, in every
// mode: flat out the device is held at d, so the host is there in time; in
// real time and on a card it has a block's time to get there.
void SwitchDue(mixhost::Host& host, Options& o, const Plan& plan) {
  bool acted = false;
  const uint64_t mixed = host.BlocksMixed();
  for (int ch = 0; ch < 2; ++ch) {
    Switch& s = o.sw[ch];
    if (s.at < 0 || s.done || mixed < DueAt(s, plan.rate) / plan.block) continue;
    s.done = s.stream ? host.HandOverStream(ch, SourceOf(s.stream.get())) : host.HandOver(ch, s.samples);
    acted = acted || s.done;
  }
  if (acted) host.Hold(NextHold(o, plan));
}

// Why a stream could not be read on, or empty.
std::string StreamError(const Options& o, const Plan& plan) {
  for (int ch = 0; ch < 2; ++ch) {
    if (plan.stream[ch] && !plan.stream[ch]->Error().empty()) return plan.stream[ch]->Error();
    if (o.sw[ch].stream && !o.sw[ch].stream->Error().empty()) return o.sw[ch].stream->Error();
  }
  return "";
}

std::string ProgressLine(const mixhost::Host& host, const Plan& plan, uint64_t played) {
  const std::string of = plan.end == UINT64_MAX ? "" : " of " + Plain(static_cast<double>(plan.end) / plan.rate) + " s";
  char line[160];
  std::snprintf(line, sizeof line, "%8.1f s%s   channel 0 %s   channel 1 %s", static_cast<double>(played) / plan.rate,
                of.c_str(), Bar(host.Level(0, plan.block)).c_str(), Bar(host.Level(1, plan.block)).c_str());
  return line;
}

// Plays until the end, a signal or a failed write; returns why it failed,
// or empty.
std::string Play(mixhost::Host& host, Options& o, const Plan& plan) {
  cli::Progress progress;
  std::string failure;
  while (!g_signal) {
    const uint64_t played = host.Stats().bytesPlayed;
    if (played >= plan.end) break;
    if (failure = host.DeviceError(); !failure.empty()) break;
    if (failure = StreamError(o, plan); !failure.empty()) break;
    SwitchDue(host, o, plan);
    if (progress.Due()) progress.Show(ProgressLine(host, plan, played));
    host.Wait(1);
    host.Refill();
  }
  return failure;
}

int Run(int argc, char** argv) {
  Options o;
  cli::Parser cli("twinmix-play", "CHANNEL0 CHANNEL1",
                  "Plays two looping channels mixed by TWINMIX, on the sound card or into a WAV file.");
  DefineOptions(cli, &o);
  const std::vector<std::string> channels = cli.Parse(argc, argv);
  if (o.listDevices) return ListDevices(cli, channels);
  CheckCombination(cli, o, channels);
  Plan plan;
  ReadChannels(cli, o, channels, &plan);
  PlanEnd(cli, o, &plan);

  // The command line is accepted: from here on something is played.
  SelectDevice(cli, o, plan);
  CatchSignals();
  const std::unique_ptr<mixhost::Host> host = StartHost(cli, o, plan);
  const std::string where = o.out.empty() ? "the sound card" : o.out == "-" ? "standard output" : o.out;
  cli::Say(cli::Verbosity::kNormal, "%s at %u Hz, %u-byte blocks",
           o.out.empty() ? "playing on the sound card" : ("writing " + where).c_str(), plan.rate, plan.block);
  std::string failure = Play(*host, o, plan);
  // The output ends here: at --seconds (the blocks mixed ahead are not
  // wanted), at a signal or a failed write.
  const auto st = host->Stop(false);
  if (failure.empty()) failure = host->DeviceError();
  if (!failure.empty()) cli.Fail(failure);
  // The blocks the output holds, the last perhaps in part.
  const double keptSeconds = static_cast<double>(std::min(st.bytesPlayed, plan.end)) / plan.rate;
  if (cli::CurrentVerbosity() != cli::Verbosity::kQuiet) {
    // The blocks the output holds, the last perhaps in part (however far
    // the device had got past the end when it stopped).
    const uint64_t kept = std::min(st.bytesPlayed, plan.end);
    const uint64_t blocks = (kept + plan.block - 1) / plan.block;
    // A stream's late refills are gaps as an underrun's are.
    std::string late;
    if (host->Streams())
      late = ", " + std::to_string(host->LateRefills()) + " late refills (" + std::to_string(host->LostSamples()) +
             " samples missed)";
    cli::Say(cli::Verbosity::kNormal, "%.2f s played in %llu blocks, %llu underruns%s",
             static_cast<double>(kept) / plan.rate, static_cast<unsigned long long>(blocks),
             static_cast<unsigned long long>(st.underruns), late.c_str());
  }
  if (!g_signal) return 0;
  char done[64];
  std::snprintf(done, sizeof done, "%.2f s ", keptSeconds);
  cli::SayStopped(g_signal, Elapsed(),
                  done + std::string(o.out.empty() ? "played on the sound card" : "written to " + where));
  return 128 + g_signal;
}

}  // namespace

int main(int argc, char** argv) {
  cli::OpenStandardDescriptors();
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
