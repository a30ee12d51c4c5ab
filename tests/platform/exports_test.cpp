// Each deliverable's exports, three ways: the export table that LoadLibrary
// and GetProcAddress read, the dynamic symbols the linker left in the built
// file, and the functions its header declares. All three must agree.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "kernel/kernel.h"
#include "support/process.h"

namespace {

using Names = std::set<std::string>;

// Functions with C names the file defines as dynamic symbols (main aside).
Names DynamicFunctions(const std::string& file) {
  Names out;
  FILE* p = ::popen(("nm -D --defined-only '" + file + "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char type = 0;
    char name[400];
    if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'W') &&
        std::string(name).rfind("_Z", 0) != 0 && std::string(name) != "main")
      out.insert(name);
  }
  ::pclose(p);
  return out;
}

std::string Text(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The names matched by the first group of pattern in a source file.
Names Matches(const std::string& path, const char* pattern) {
  Names out;
  const std::string text = Text(path);
  const std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

const std::string kSource = W31_SOURCE_DIR;
const std::string kLib = std::string(W31_TEST_BINDIR) + "/../lib/";
// A header's function declarations: a result type, then an upper-case name.
const char* kDeclaration = R"(^(?:extern "C" )?(?:int16_t|int32_t|void) ([A-Z_][A-Z0-9_]*)\()";

struct Library {
  const char* module;
  const char* file;
  const char* header;
  size_t exports;
};

class Exports : public ::testing::TestWithParam<Library> {};

TEST_P(Exports, TableDynamicSymbolsAndHeaderAgree) {
  const Library& lib = GetParam();
  const Names header = Matches(kSource + "/" + lib.header, kDeclaration);
  EXPECT_EQ(header.size(), lib.exports) << lib.header;

  const HINSTANCE h = LoadLibrary(lib.module);
  ASSERT_GE(h, 32) << lib.module;
  void* dl = ::dlopen((kLib + lib.file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(dl, nullptr) << "loaded by LoadLibrary";

  // The table: ordinals 1 to n, each an entry the header names.
  Names table;
  for (uint16_t ordinal = 1; const FARPROC f = GetProcAddress(h, MAKEINTRESOURCE(ordinal)); ++ordinal) {
    bool named = false;
    for (const std::string& name : header) {
      if (GetProcAddress(h, name.c_str()) == f) {
        table.insert(name);
        named = true;
        EXPECT_EQ(::dlsym(dl, name.c_str()), reinterpret_cast<void*>(f)) << name << ": the symbol is the entry";
      }
    }
    EXPECT_TRUE(named) << lib.module << " ordinal " << ordinal << " is in no declaration of " << lib.header;
  }
  EXPECT_EQ(table, header) << "table and header";
  EXPECT_EQ(DynamicFunctions(kLib + lib.file), header) << "dynamic symbols and header";
  ::dlclose(dl);
  FreeLibrary(h);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Exports,
                         ::testing::Values(Library{"TWINMIX", "libtwinmix.so", "twinmix/waveprm.h", 3},
                                           Library{"RUNGAUGE", "librungauge.so", "rungauge/rungauge.h", 12}),
                         [](const auto& info) { return std::string(info.param.module); });

// The program: its table's rows, as the build reads them, are its only
// dynamic functions, and its header declares them.
TEST(ProgramExports, BossExportsItsWindowProcedureAlone) {
  const Names table = Matches(kSource + "/boss/boss.cpp", R"re(^ *\{[0-9]+, "([A-Za-z_0-9]+)",)re");
  EXPECT_EQ(table, Names{"WNDPROC"});
  EXPECT_EQ(DynamicFunctions(testing_support::BuiltProgram("boss")), table);
  EXPECT_EQ(Matches(kSource + "/boss/boss.h", kDeclaration), table);
}

}  // namespace
