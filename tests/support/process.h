// Child processes for tests that need real programs: spawn with pipes on
// standard input and output, read lines, wait for the exit code.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;  // a sanitized program starts and ends slower
#else
inline constexpr bool kSanitized = false;
#endif

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of standard output without its '\n'; empty at end of file or
  // after timeout_ms.
  std::string ReadLine(int timeout_ms = 10000);
  // Everything until end of file.
  std::string ReadAll(int timeout_ms = 20000);
  void CloseInput();
  void Kill(int sig);
  // Exit code, or 128 + signal; -1 on timeout.
  int Wait(int timeout_ms = 20000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// Path of a program built beside the tests (bin/).
std::string BuiltProgram(const std::string& name);
// The whole of a file, as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// What a shell runs that program by: the program itself, or in a cross build
// a script that starts it on the emulator. A Child given the program itself
// (or a copy) starts the emulator by itself.
std::string BuiltCommand(const std::string& name);

// True in a cross build, whose tests and programs run on an emulator.
bool Emulated();

// The command line that starts argv: argv itself, or, for a program built for
// the emulated processor (a copy included), the emulator's in front of it.
// A Child does this by itself.
std::vector<std::string> Runnable(const std::vector<std::string>& argv);

}  // namespace testing_support
