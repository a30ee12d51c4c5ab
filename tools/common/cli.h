// cli: the command line of every program of ours, in the habits of sox, aplay
// and git: --help and -h, --version, --opt value and --opt=value, -- ends the
// options, and anything refused is one line "program: what is wrong" with exit
// status 1, before the program has created or played anything.
#pragma once

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// Thrown by a value's parser; what() completes "--opt ..." (e.g. "takes a
// whole number from 1 to 10, not 'x'").
struct BadValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whole numbers and reals in [lo, hi]; throw BadValue otherwise.
long Integer(const std::string& text, long lo, long hi);
double Real(const std::string& text, double lo, double hi);

// --seconds in every program: a decimal number of seconds from kMinSeconds
// to kMaxSeconds (a hundredth of a second to a day), digits with at most one
// point ("2", "0.5", "90."); a sign, an exponent ("1e3"), hex ("0x10"),
// "inf" or spaces are refused: "takes seconds from 0.01 to 86400, in decimal
// (such as 2.5), not '0x10'".
constexpr double kMinSeconds = 0.01, kMaxSeconds = 86400;
double Seconds(const std::string& text);
// The same words for --help and the manual pages.
extern const char* const kSecondsRange;  // "0.01 to 86400, in decimal"

// How much a program says besides its result and its errors: -q, none of
// it (no progress line, no report at the end); -v, also each step as it is
// taken (what is read and written, and where), on standard error.
enum class Verbosity { kQuiet, kNormal, kVerbose };

// "program: message" on standard error when the program's verbosity is at
// least at (Parser::Verbose sets it).
void Say(Verbosity at, const char* format, ...) __attribute__((format(printf, 2, 3)));
Verbosity CurrentVerbosity();

// Where a program's own report goes (the histogram, the counts at the end):
// standard output, unless a result (--out -) has it, then standard error.
std::FILE* ReportStream();

// The last line of a run that a signal ended, on standard error whatever
// the verbosity: "program: stopped by SIGINT after 2.31 s; DONE", DONE
// saying what was done ("profile log written to x.log").
void SayStopped(int signal, double seconds, const std::string& done);

// For a program with nothing to finish at a signal: SIGINT, SIGTERM and
// SIGHUP then end it at once with SayStopped's line (DONE as given, the
// latest call's) and exit status 128 + the signal.
void EndOnSignal(const char* done);

// A private file in $TMPDIR (or /tmp), removed with the object: for a
// result that goes to standard output but that a library writes only to a
// path (a profile log), copied out of it whole.
struct ScratchFile {
  std::string path;  // empty until Make
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();
  // False with *error ("cannot make a file for the log in /tmp: ...").
  bool Make(const std::string& prefix, const std::string& what, std::string* error);
};

// The progress line on a terminal: on standard error when it is one and
// the program is not quiet, from the run's first second on (a shorter run
// shows none), at most five times a second, "\r"-rewritten in place and
// wiped by End (or the destructor).
class Progress {
 public:
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Whether a line is wanted now; the program then builds it and calls Show.
  bool Due();
  void Show(const std::string& line);
  void End();
  bool Enabled() const { return on_; }

 private:
  bool on_ = false, shown_ = false;
  double start_ = 0, last_ = 0;
  size_t width_ = 0;
};

// The one wording of a path that names a directory where a file is wanted:
// "WHAT is a directory, not a file" (WHAT: "--log d", or the operand "d").
std::string IsADirectory(const std::string& what);

// The project's version, from CMake.
const char* Version();

// Makes sure descriptors 0, 1 and 2 are open, each on the null device where
// it was closed, so that no file the program opens later takes one of them
// and receives its messages (a WAV file on descriptor 2 would hold our error
// lines in its samples). Every program calls it first in main, before it
// opens anything. nullDevice is for tests: a path that is not a character
// device is not used, and a descriptor that nothing can be written through
// is held open instead. It also sets SIGPIPE aside (the programs this one
// starts get it back): a pipe or FIFO whose reader has left is then a write
// that fails with EPIPE, said in one line that names the output while the
// other outputs are finished, never a signal that ends the program without
// a word.
void OpenStandardDescriptors(const char* nullDevice = "/dev/null");

// Whether descriptor 1 was closed when OpenStandardDescriptors ran: what
// goes there then reaches nobody, and a result written there is lost (see
// Parser::NeedStandardOutput).
bool StandardOutputClosed();

// Why what was written to standard output has not all reached it, once it
// is flushed: "cannot write to standard output: Broken pipe"; empty while
// all of it has. A program that reports its failures in one line of its
// own takes this into that line; otherwise the check at exit says it and
// makes the exit status 1. Either way it is said once.
std::string StandardOutputFailure();

// Whether name ends in suffix (".svg"), compared without regard to case.
bool EndsIn(const std::string& name, const std::string& suffix);
// A WAV name ends in ".wav", compared without regard to case: "mix.wav",
// "MIX.WAV" and "Mix.Wav" all are. Every program reads its WAV options so.
bool IsWavName(const std::string& name);

class Parser {
 public:
  // operands: how the operands read in the usage line ("CHANNEL0 CHANNEL1");
  // summary: one line on what the program does.
  Parser(std::string program, std::string operands, std::string summary);

  // --name, and -c when shortName is not 0; takes no value.
  Parser& Flag(std::string name, char shortName, std::string help, std::function<void()> seen);
  Parser& Flag(std::string name, char shortName, std::string help, bool* set);
  // --name VALUE or --name=VALUE; take throws BadValue for a value it refuses.
  Parser& Value(std::string name, std::string metavar, std::string help, std::function<void(const std::string&)> take);
  // The same with a short form: -c VALUE.
  Parser& Value(std::string name, char shortName, std::string metavar, std::string help,
                std::function<void(const std::string&)> take);
  // How many operands the program takes (default: none).
  Parser& Operands(size_t min, size_t max);
  // -q/--quiet and -v/--verbose, in every program the same; quietHelp says
  // what -q leaves out and verboseHelp what -v adds, when the program's
  // words differ from the common ones.
  Parser& Verbose(std::string quietHelp = "", std::string verboseHelp = "");
  // Text printed after the options in --help (examples, keys, exit codes).
  Parser& Footer(std::string text);

  // Reads argv. --help prints Help() and --version the version, both on
  // standard output with exit status 0; anything refused ends the program
  // through Fail. Returns the operands in order.
  std::vector<std::string> Parse(int argc, char** argv) const;

  std::string Help() const;
  const std::string& Program() const { return program_; }
  // "program: message" on standard error, exit status 1.
  [[noreturn]] void Fail(const std::string& message) const;
  // For a program about to write its result to standard output (what:
  // "the WAV (--out -)"): when standard output was closed at the start,
  // fails "standard output is closed: nowhere to write WHAT" before
  // anything is made.
  void NeedStandardOutput(const std::string& what) const;
  // An output option given "-": standard output is its, for the run. Fails
  // as NeedStandardOutput does when it is closed, and when another option
  // already has it: "--out - and --log - both write to standard output".
  // From then on ReportStream() is standard error.
  // what names the result for the refusal of a closed standard output
  // (default: "what --out - writes").
  void ClaimStandardOutput(const std::string& option, const std::string& what = "") const;
  // An input option or operand given "-" reads standard input: only one may.
  // Fails "--music - and CHANNEL0 - both read standard input".
  void ClaimStandardInput(const std::string& what) const;
  // The check of a file to read, before anything starts: "-" passes (see
  // ClaimStandardInput); a directory fails IsADirectory(what); a path that
  // cannot be opened fails "WHAT cannot be read: REASON".
  void CheckReadable(const std::string& what, const std::string& name) const;
  // The check of every option that names a file to write, made before
  // anything starts and creating nothing. Accepted: a regular file (created
  // when absent, in a directory that is there), a symbolic link to one, a
  // FIFO or a character device; each is later written through in place,
  // never replaced. Anything else fails in one line naming the option and
  // the path: "--out x/y.wav cannot be written: no directory x", "--log d
  // is a directory", "--out s is not a file, FIFO or character device", or
  // the system's reason.
  void CheckWritable(const std::string& option, const std::string& name) const;
  // An option that writes a WAV file: "-" (ClaimStandardOutput), a WAV name (IsWavName), or an existing
  // FIFO or character device, which takes the WAV as it is; then
  // CheckWritable. Fails "--out takes a file name ending in .wav, not 'x'".
  void CheckWavOutput(const std::string& option, const std::string& name) const;
  // The same for a file of another kind: "-", a name ending in suffix (EndsIn),
  // or an existing FIFO or character device; then CheckWritable. Fails
  // "--out takes a file name ending in .svg, not 'x'".
  void CheckOutput(const std::string& option, const std::string& name, const std::string& suffix) const;

 private:
  struct Option {
    std::string name;
    char shortName;
    std::string metavar;  // empty for a flag
    std::string help;
    std::function<void(const std::string&)> take;
  };
  const Option* Find(const std::string& name) const;
  const Option* FindShort(char c) const;

  std::string program_, operands_, summary_, footer_;
  std::vector<Option> options_;
  size_t minOperands_ = 0, maxOperands_ = 0;
};

}  // namespace cli
