// The stress programs' entry: Google Test's own options, and --version.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", std::filesystem::path(argv[0]).filename().c_str(), W31_VERSION);
      return 0;
    }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
