// cli: the command line of every program of ours, in the habits of sox, aplay
// and git: --help and -h, --version, --opt value and --opt=value, -- ends the
// options, and anything refused is one line "program: what is wrong" with exit
// status 1, before the program has created or played anything.
#pragma once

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
  Parser& Value(std::string name, std::string metavar, std::string help,
                std::function<void(const std::string&)> take);
  // The same with a short form: -c VALUE.
  Parser& Value(std::string name, char shortName, std::string metavar, std::string help,
                std::function<void(const std::string&)> take);
  // How many operands the program takes (default: none).
  Parser& Operands(size_t min, size_t max);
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
  // The check of every option that names a file to write, made before
  // anything starts and creating nothing. Accepted: a regular file (created
  // when absent, in a directory that is there), a symbolic link to one, a
  // FIFO or a character device; each is later written through in place,
  // never replaced. Anything else fails in one line naming the option and
  // the path: "--out x/y.wav cannot be written: no directory x", "--log d
  // is a directory", "--out s is not a file, FIFO or character device", or
  // the system's reason.
  void CheckWritable(const std::string& option, const std::string& name) const;
  // An option that writes a WAV file: a WAV name (IsWavName), or an existing
  // FIFO or character device, which takes the WAV as it is; then
  // CheckWritable. Fails "--out takes a file name ending in .wav, not 'x'".
  void CheckWavOutput(const std::string& option, const std::string& name) const;
  // The same for a file of another kind: a name ending in suffix (EndsIn),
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
