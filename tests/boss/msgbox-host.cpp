// A program that shows one message box, in the style given by its command
// line (a number, as C reads it: 0x24 is MB_YESNO | MB_ICONQUESTION), and
// prints the answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "w31/kernel.h"
#include "w31/user.h"

int16_t WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int16_t) {
  const char* line = lpCmdLine ? ResolveFar(FarPtr<char>(lpCmdLine), 1) : "";
  const auto style = static_cast<uint16_t>(std::strtoul(line, nullptr, 0));
  std::printf("%d\n", MessageBox(0, "Is this the box asked for?", "Message Box Test", style));
  return 0;
}
