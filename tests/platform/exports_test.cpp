// The libraries' interfaces. Each deliverable's exports, three ways: the
// export table that LoadLibrary and GetProcAddress read, the dynamic symbols
// the linker left in the built file, and the functions its header declares.
// All three must agree. And every library's dynamic symbols against the
// checked-in list of its interface (cmake/exports/), the layer's internal
// build against the same list and the test calls, and one layer per process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "w31/kernel.h"
#include "rungauge/rungauge.h"
#include "support/process.h"
#include "twinmix/waveprm.h"
#include "w31/wing.h"

namespace {

using Names = std::set<std::string>;

// Each defined dynamic symbol of the file, as nm names it ("GlobalAlloc@@W31_1",
// a version node as a symbol of type A), with its nm type.
template <typename Each>
void ForEachDynamicSymbol(const std::string& file, Each each) {
  FILE* p = ::popen(("nm -D --defined-only '" + file + "' 2>/dev/null").c_str(), "r");
  if (!p) return;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    char type = 0;
    char name[4000];
    if (std::sscanf(line, "%*s %c %3999s", &type, name) == 2) each(type, std::string(name));
  }
  ::pclose(p);
}

// The file's defined dynamic symbols, those whose nm type is in types
// ("" for all), by name without their version ("GlobalAlloc@@W31_1" is
// GlobalAlloc), and the version nodes themselves (nm shows each as a symbol
// of type A) apart, when asked for.
Names DynamicSymbols(const std::string& file, const std::string& types = "", Names* nodes = nullptr) {
  Names out;
  ForEachDynamicSymbol(file, [&](char type, const std::string& n) {
    if (type == 'A' && n.find('@') == std::string::npos) {
      if (nodes) nodes->insert(n);
    } else if (types.empty() || types.find(type) != std::string::npos) {
      out.insert(n.substr(0, n.find('@')));
    }
  });
  return out;
}

// The version each defined dynamic symbol carries ("" for none), by name.
std::map<std::string, std::string> SymbolVersions(const std::string& file) {
  std::map<std::string, std::string> out;
  ForEachDynamicSymbol(file, [&](char type, const std::string& n) {
    const size_t at = n.find('@');
    if (type == 'A' && at == std::string::npos) return;  // a version node
    out[n.substr(0, at)] = at == std::string::npos ? "" : n.substr(n.find_first_not_of('@', at));
  });
  return out;
}

// The file's defined dynamic symbols of no type and no size: the marks the
// linker's script sets at the ends of the data and the bss. Their names vary
// with the processor's script (AArch64's adds __bss_start__, _bss_end__,
// __bss_end__ and __end__ to x86-64's __bss_start, _edata and _end); what a
// compiler defines has a type, a function's or an object's.
Names LinkerMarks(const std::string& file) {
  Names out;
  FILE* p = ::popen(("readelf --dyn-syms -W '" + file + "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // "   240: 00000000000405f0     0 NOTYPE  GLOBAL DEFAULT   25 __bss_start"
    char size[32], type[32], ndx[32], name[4000];
    if (std::sscanf(line, "%*s %*s %31s %31s %*s %*s %31s %3999s", size, type, ndx, name) == 4 &&
        std::strcmp(size, "0") == 0 && std::strcmp(type, "NOTYPE") == 0 && std::strcmp(ndx, "UND") != 0)
      out.insert(std::string(name).substr(0, std::string(name).find('@')));  // _end@@W31_1 is _end
  }
  ::pclose(p);
  return out;
}

// A checked-in list: one symbol a line, # comments.
Names ListFile(const std::string& path) {
  Names out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (!line.empty() && line[0] != '#') out.insert(line);
  return out;
}

std::string Demangled(const std::string& name) {
  FILE* p = ::popen(("echo '" + name + "' | c++filt").c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "a: only in the list" / "b: only in the file" lines, for a failure message.
std::string Difference(const Names& list, const Names& file) {
  std::string out;
  for (const std::string& n : list)
    if (!file.count(n)) out += "  listed, not exported: " + n + " (" + Demangled(n) + ")\n";
  for (const std::string& n : file)
    if (!list.count(n)) out += "  exported, not listed: " + n + " (" + Demangled(n) + ")\n";
  return out;
}

// Functions with C names the file defines as dynamic symbols (main aside).
Names DynamicFunctions(const std::string& file) {
  Names out;
  FILE* p = ::popen(("nm -D --defined-only '" + file + "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char type = 0;
    char name[400];
    if (std::sscanf(line, "%*s %c %399s", &type, name) != 2 || (type != 'T' && type != 'W')) continue;
    const std::string n = std::string(name).substr(0, std::string(name).find('@'));
    if (n.rfind("_Z", 0) != 0 && n != "main") out.insert(n);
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
const std::string kLists = kSource + "/cmake/exports/";
// A header's function declarations: a result type, then an upper-case name.
const char* kDeclaration = R"(^(?:extern "C" )?(?:int16_t|int32_t|void) ([A-Z_][A-Z0-9_]*)\()";

struct Library {
  const char* module;
  const char* file;
  const char* header;
  size_t exports;
};
// As test names show it (not its bytes, which hold pointers and differ
// from build to build).
void PrintTo(const Library& l, std::ostream* os) { *os << l.module; }

class Exports : public ::testing::TestWithParam<Library> {};

TEST_P(Exports, TableDynamicSymbolsAndHeaderAgree) {
  const Library& lib = GetParam();
  const Names header = Matches(kSource + "/include/" + lib.header, kDeclaration);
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
                                           Library{"RUNGAUGE", "librungauge.so", "rungauge/rungauge.h", 13}),
                         [](const auto& info) { return std::string(info.param.module); });

// The headers' ordinal constants: each reaches, by ordinal, the entry its
// name reaches, in the module that header serves.
TEST(Ordinals, EachConstantReachesTheEntryOfItsName) {
  struct Case {
    const char* module;
    uint16_t ordinal;
    const char* name;
  };
  const Case cases[] = {
      {"KERNEL", KERNEL_ORD_AHSHIFT, "__AHSHIFT"},
      {"KERNEL", KERNEL_ORD_AHINCR, "__AHINCR"},
      {"WING", WING_ORD_CREATEDC, "WINGCREATEDC"},
      {"WING", WING_ORD_CREATEBITMAP, "WINGCREATEBITMAP"},
      {"WING", WING_ORD_STRETCHBLT, "WINGSTRETCHBLT"},
      {"TWINMIX", TWINMIX_ORD_WEP, "WEP"},
      {"TWINMIX", TWINMIX_ORD_MIXERCALLBACK, "MIXERCALLBACK"},
      {"TWINMIX", TWINMIX_ORD_LIBMAIN, "LIBMAIN"},
      {"RUNGAUGE", RGAUGE_ORD_WEP, "WEP"},
      {"RUNGAUGE", RGAUGE_ORD_STOPPROFILING, "_RGAUGESTOPPROFILING"},
      {"RUNGAUGE", RGAUGE_ORD_TICK, "RGAUGETICK"},
      {"RUNGAUGE", RGAUGE_ORD_CODEREGIONBEGIN, "_RGAUGECODEREGIONBEGIN"},
      {"RUNGAUGE", RGAUGE_ORD_CODEREGIONEND, "_RGAUGECODEREGIONEND"},
      {"RUNGAUGE", RGAUGE_ORD_STARTPROFILING, "_RGAUGESTARTPROFILING"},
      {"RUNGAUGE", RGAUGE_ORD_LOGRESULTS, "_RGAUGELOGRESULTS"},
      {"RUNGAUGE", RGAUGE_ORD_ASSIGNREGIONNAME, "_RGAUGEASSIGNREGIONNAME"},
      {"RUNGAUGE", RGAUGE_ORD_RESETCOUNTERS, "_RGAUGERESETCOUNTERS"},
      {"RUNGAUGE", RGAUGE_ORD_RESET, "_RGAUGERESET"},
      {"RUNGAUGE", RGAUGE_ORD_LIBMAIN, "LIBMAIN"},
      {"RUNGAUGE", RGAUGE_ORD_READCOUNTS, "_RGAUGEREADCOUNTS"},
      {"RUNGAUGE", RGAUGE_ORD_READPATHS, "_RGAUGEREADPATHS"},
  };
  for (const Case& c : cases) {
    const HINSTANCE h = LoadLibrary(c.module);
    ASSERT_GE(h, 32) << c.module;
    const FARPROC byName = GetProcAddress(h, c.name);
    EXPECT_NE(byName, nullptr) << c.module << " " << c.name;
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCE(c.ordinal)), byName) << c.module << " " << c.name << " " << c.ordinal;
    FreeLibrary(h);
  }
}

// The program: its table's rows, as the build reads them, are its only
// dynamic functions, and its header declares them.
TEST(ProgramExports, BossExportsItsWindowProcedureAlone) {
  const Names table = Matches(kSource + "/boss/boss.cpp", R"re(^ *\{[0-9]+, "([A-Za-z_0-9]+)",)re");
  EXPECT_EQ(table, Names{"WNDPROC"});
  EXPECT_EQ(DynamicFunctions(testing_support::BuiltProgram("boss")), table);
  EXPECT_EQ(Matches(kSource + "/boss/boss_internal.h", kDeclaration), table);
}

// ---------------------------------------------------------------- interfaces

struct Interface {
  const char* file;
  const char* list;
  const char* node;  // the version node of every export
};
void PrintTo(const Interface& i, std::ostream* os) { *os << i.file; }

class Interfaces : public ::testing::TestWithParam<Interface> {};

// The library exports what its list names, no more and no fewer: a change
// of the interface is a change of the list.
TEST_P(Interfaces, DynamicSymbolsAreTheCheckedInList) {
  const Names list = ListFile(kLists + GetParam().list);
  ASSERT_FALSE(list.empty()) << GetParam().list;
  const Names file = DynamicSymbols(kLib + GetParam().file);
  EXPECT_EQ(file, list) << GetParam().file << " against cmake/exports/" << GetParam().list << ":\n"
                        << Difference(list, file);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Interfaces,
                         ::testing::Values(Interface{"libw31.so", "libw31.txt", "W31_1"},
                                           Interface{"libtwinmix.so", "libtwinmix.txt", "TWINMIX_1"},
                                           Interface{"librungauge.so", "librungauge.txt", "RUNGAUGE_1"}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           return n.substr(3, n.find('.') - 3);
                         });

// A host in C links to the libraries: every name they export is a C name,
// with no C++ type in it (nm shows a C++ name mangled, beginning _Z).
TEST_P(Interfaces, ExportsOnlyCNames) {
  const Names file = DynamicSymbols(kLib + GetParam().file);
  ASSERT_FALSE(file.empty()) << GetParam().file;
  for (const std::string& name : file) EXPECT_NE(name.rfind("_Z", 0), 0u) << GetParam().file << ": " << Demangled(name);
}

// Every export carries the library's version node, and the node is the
// library's only one: a host linked to it asks for that node by name.
TEST_P(Interfaces, EveryExportCarriesTheVersionNode) {
  Names nodes;
  DynamicSymbols(kLib + GetParam().file, "", &nodes);
  EXPECT_EQ(nodes, Names{GetParam().node}) << GetParam().file;
  const auto versions = SymbolVersions(kLib + GetParam().file);
  ASSERT_FALSE(versions.empty()) << GetParam().file;
  for (const auto& [name, version] : versions) EXPECT_EQ(version, GetParam().node) << GetParam().file << ": " << name;
}

// The internal build is the same objects: its own definitions (weak
// template copies aside, which vary with optimisation) are the public list
// and the test calls. A call declared for hosts in an installed header and
// left off the public list shows up here.
TEST(LayerInterface, InternalBuildAddsOnlyTheTestCalls) {
  Names expected = ListFile(kLists + "libw31.txt");
  const Names tests = ListFile(kLists + "libw31-internal.txt");
  ASSERT_FALSE(tests.empty());
  expected.insert(tests.begin(), tests.end());
  const std::string library = kLib + "internal/libw31.so";
  const Names marks = LinkerMarks(library);
  EXPECT_TRUE(marks.count("_end")) << "readelf shows the linker's marks of " << library;
  Names file;
  for (const std::string& name : DynamicSymbols(library, "TDBR"))
    // The linker's marks and a sanitizer's definitions (reserved names) are not ours.
    if (!marks.count(name) && name.rfind("__", 0) != 0) file.insert(name);
  EXPECT_EQ(file, expected) << "lib/internal/libw31.so against cmake/exports/libw31.txt and libw31-internal.txt:\n"
                            << Difference(expected, file);
}

// Nothing of the layer's insides in the public library: no simulated
// backend, no selector-table internals, no stream or backend classes, no
// trace or fault hooks, no type information.
TEST(LayerInterface, PublicLibraryShowsNoInternalName) {
  const Names file = DynamicSymbols(kLib + "libw31.so");
  ASSERT_FALSE(file.empty());
  for (const std::string& name : file) {
    const std::string d = Demangled(name).substr(0, Demangled(name).find('('));  // the name, not its arguments
    for (const char* inside : {"w31::sim::", "selector_table", "WaveStream", "Backend",
                               "w31::trace::", "w31::fault::", "typeinfo", "vtable", "std::"})
      EXPECT_EQ(d.find(inside), std::string::npos) << d;
  }
}

// No installed header declares a call that only the internal build exports.
TEST(LayerInterface, InstalledHeadersDeclareNoTestCall) {
  std::string headers;
  for (const char* h : {"w31/kernel.h", "w31/interrupt.h", "w31/mmsystem.h", "w31/user.h", "w31/gdi.h", "w31/wing.h"})
    headers += Text(kSource + "/include/" + h);
  ASSERT_FALSE(headers.empty());
  size_t calls = 0;
  for (const std::string& name : ListFile(kLists + "libw31-internal.txt")) {
    const std::string d = Demangled(name);
    const size_t paren = d.find('(');
    if (paren == std::string::npos) continue;  // data
    std::string call = d.substr(0, paren);
    call = call.substr(call.rfind(':') == std::string::npos ? 0 : call.rfind(':') + 1);
    ++calls;
    EXPECT_FALSE(std::regex_search(headers, std::regex("\\b" + call + "\\(")))
        << call << " is a test call, declared in an installed header";
  }
  EXPECT_GT(calls, 10u);
}

int CountLayers(dl_phdr_info* info, size_t, void* data) {
  const char* slash = std::strrchr(info->dlpi_name, '/');
  if (std::strncmp(slash ? slash + 1 : info->dlpi_name, "libw31.so", 9) == 0)
    static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
  return 0;
}

// A test that loads the deliverables (which need libw31.so.1) shares one
// layer with them: the internal build, loaded once. TWINMIX's callback
// resolves a record allocated here (with a table of its own it would take
// a protection fault and end the test).
TEST(LayerInterface, OneLayerPerProcessWithTheLibrariesLoaded) {
  const HINSTANCE twinmix = LoadLibrary("TWINMIX");
  const HINSTANCE rungauge = LoadLibrary("RUNGAUGE");
  ASSERT_GE(twinmix, 32);
  ASSERT_GE(rungauge, 32);
  std::vector<std::string> layers;
  dl_iterate_phdr(&CountLayers, &layers);
  ASSERT_EQ(layers.size(), 1u) << "libw31.so loaded more than once";
  EXPECT_NE(layers[0].find("/lib/internal/"), std::string::npos) << layers[0];

  using Callback = void (*)(HWAVEOUT, uint16_t, uint32_t, uint32_t, uint32_t);
  const auto callback = reinterpret_cast<Callback>(GetProcAddress(twinmix, "MIXERCALLBACK"));
  ASSERT_NE(callback, nullptr);
  const HGLOBAL h = GlobalAlloc(GHND, 7508);
  const FarPtr<uint8_t> record(GlobalLock(h));
  ResolveFar(record, 7508)[52] = 1;  // done: the callback reads the record and returns
  callback(0, 0x3BD, record.raw, 0, 0);
  EXPECT_EQ(ResolveFar(record, 7508)[54], 0) << "intflag untouched";
  GlobalUnlock(h);
  GlobalFree(h);
  FreeLibrary(rungauge);
  FreeLibrary(twinmix);
}

}  // namespace
