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
  // Fails unless the file named by --option could be written (an existing
  // file in place, a new one in its folder), without creating it: "--out
  // x/y.wav cannot be written: no directory x", "... is a directory", or the
  // system's reason.
  void CheckWritable(const std::string& option, const std::string& name) const;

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
