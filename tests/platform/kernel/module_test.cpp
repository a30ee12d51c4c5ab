// LIBMAIN and WEP run once each, whichever way a library module is loaded;
// GetProcAddress by name and ordinal, and nothing once the module's last
// reference is freed. Each case is a real process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::Child;

struct LoadCase {
  const char* program;
  const char* mode;
  const char* expected;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.program << " " << c.mode; }
};

class ModuleLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ModuleLoad, LibMainAndWepRunOnceEach) {
  const LoadCase& c = GetParam();
  Child child({BuiltProgram(c.program), c.mode});
  EXPECT_EQ(child.ReadAll(), c.expected);
  EXPECT_EQ(child.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ModuleLoad,
    ::testing::Values(
        LoadCase{"probe-host-linked", "", "LIBMAIN\nmain\nanswer 42\nby ordinal 42\nfreed: gone\nend\nWEP 1\n"},
        LoadCase{"probe-host", "dlopen", "main\nLIBMAIN\nby dlsym 42\nWEP 0\nend\n"},
        LoadCase{"probe-host", "loadlibrary", "main\nLIBMAIN\nby ordinal 42\nordinal 9 absent\nWEP 0\nend\n"},
        LoadCase{"probe-host", "loadlibrary-keep", "main\nLIBMAIN\nby ordinal 42\nordinal 9 absent\nend\nWEP 1\n"},
        LoadCase{"probe-host", "dlopen+loadlibrary",
                 "main\nLIBMAIN\nby dlsym 42\nby name 42\nfreed: gone\nloaded again\nWEP 0\nend\n"}),
    [](const auto& info) {
      std::string n = std::string(info.param.program) + "_" + info.param.mode;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A host that lives outside the tree (neither beside the library nor in a
// bin/ next to its lib/) still finds it beside the layer, in every build,
// the sanitizers' included.
TEST(ModuleSearch, AHostOutsideTheTreeFindsTheLibraryBesideTheLayer) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("module_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(BuiltProgram("probe-host"), dir / "probe-host");
  Child child({(dir / "probe-host").string(), "loadlibrary"});
  EXPECT_EQ(child.ReadAll(), "main\nLIBMAIN\nby ordinal 42\nordinal 9 absent\nWEP 0\nend\n");
  EXPECT_EQ(child.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
