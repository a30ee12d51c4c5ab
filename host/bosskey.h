// The boss key: starts the cover-screen program and tells when it has ended.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// boss beside this program, then on PATH; empty when there is none.
std::string FindBoss();

class BossProcess {
 public:
  // Starts path; false with *error when it cannot be started.
  bool Start(const std::string& path, std::string* error);
  // True once it has ended (reaped); *code is its exit code.
  bool Ended(int* code);
  ~BossProcess();

 private:
  pid_t pid_ = -1;
};

}  // namespace host
