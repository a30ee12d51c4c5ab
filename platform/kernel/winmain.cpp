// The layer's program entry: claims the program's instance, then calls the
// program's WinMain and exits with its result.
#include <string>

#include "w31/kernel.h"

namespace {
constexpr HINSTANCE kProgramInstance = 0x0F07;  // a program's instance handle
}

int main(int argc, char** argv) {
  const HINSTANCE prev = w31::ClaimInstance(w31::ProgramName()) ? 0 : kProgramInstance;

  std::string cmdline;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) cmdline += ' ';
    cmdline += argv[i];
  }
  w31::HostSelector line(cmdline.data(), static_cast<uint32_t>(cmdline.size() + 1));
  return WinMain(kProgramInstance, prev, line.far<char>().raw, SW_SHOWNORMAL);
}
