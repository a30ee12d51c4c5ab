// Replays inputs through a fuzz harness without libFuzzer: every file named,
// and every file in each directory named, in name order. The normal builds
// run the seed corpora and the inputs that once found a fault this way.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string program = fs::path(argv[0]).filename().string();
  std::vector<std::string> named =
      cli::Parser(program, "INPUT|DIR...", "Replays inputs through a fuzz harness, as the tests do.")
          .Operands(1, SIZE_MAX)
          .Parse(argc, argv);
  std::vector<fs::path> inputs;
  for (const std::string& arg : named) {
    const char* const a = arg.c_str();
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(a, ec)) {
      inputs.emplace_back(a);
    } else {
      std::fprintf(stderr, "%s: no such input or directory: %s\n", program.c_str(), a);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs to replay\n", program.c_str());
    return 1;
  }
  for (const fs::path& p : inputs) {
    std::ifstream f(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::printf("%s (%zu bytes)\n", p.c_str(), bytes.size());
    std::fflush(stdout);  // so that a fault's report follows the input it came from
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
