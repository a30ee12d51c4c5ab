// The module list: built-in modules of the layer (KERNEL and the others that
// answer GetProcAddress) and the library modules that register themselves
// from their load-time constructors. LoadLibrary maps a module name onto a
// shared object ("TWINMIX" -> libtwinmix.so.1, or libtwinmix.so) and opens
// it with dlopen.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "w31/kernel.h"

namespace w31 {
namespace {

constexpr size_t kMaxModules = 32;
// Module handles are small even numbers well clear of the LoadLibrary error
// range (below 32) and of selectors (which end in binary 111).
constexpr HINSTANCE kFirstHandle = 0x100;
constexpr HINSTANCE kHandleStep = 0x10;

struct Module {
  const ModuleDefinition* def = nullptr;
  void* dl = nullptr;      // dlopen handle taken by LoadLibrary, if any
  uint32_t loadCount = 0;  // LoadLibrary references not yet freed
  // Its last LoadLibrary reference was freed: the module is gone for
  // GetModuleHandle and GetProcAddress until it is loaded again, even when
  // its shared object stays mapped (linked, or held by another dlopen).
  bool freed = false;
};

Module g_modules[kMaxModules];
std::recursive_mutex g_modules_lock;
std::atomic<bool> g_exiting{false};

const ExportEntry kKernelExports[] = {
    {113, "__AHSHIFT", reinterpret_cast<FARPROC>(static_cast<uintptr_t>(kAhShift))},
    {114, "__AHINCR", reinterpret_cast<FARPROC>(static_cast<uintptr_t>(kAhIncr))},
};
const ModuleDefinition kKernel{"KERNEL", kKernelExports, std::size(kKernelExports), nullptr, nullptr};

HINSTANCE HandleOf(size_t slot) { return static_cast<HINSTANCE>(kFirstHandle + slot * kHandleStep); }
Module* FromHandle(HINSTANCE h) {
  if (h < kFirstHandle || (h - kFirstHandle) % kHandleStep) return nullptr;
  size_t slot = (h - kFirstHandle) / kHandleStep;
  return slot < kMaxModules && g_modules[slot].def ? &g_modules[slot] : nullptr;
}

// "twinmix.dll", "TWINMIX" -> "TWINMIX"
std::string ModuleNameOf(const char* name) {
  std::string s(name);
  if (auto slash = s.find_last_of("/\\"); slash != std::string::npos) s.erase(0, slash + 1);
  if (auto dot = s.find('.'); dot != std::string::npos) s.erase(dot);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Module* FindByName(const std::string& upper) {
  for (Module& m : g_modules)
    if (m.def && upper == m.def->name) return &m;
  return nullptr;
}

// A module a program may reach: registered and not freed.
Module* Live(Module* m) { return m && !m->freed ? m : nullptr; }

// exit() first runs the calling thread's thread_local destructors, before
// any atexit handler and before the shared objects' destructors (which run the
// libraries' unload hooks). A dlclose runs none of them. An atexit handler is
// no use here: registered from this constructor it would run after the
// shared objects' destructors.
struct ExitWatch {
  ~ExitWatch() { g_exiting.store(true); }
};
thread_local ExitWatch t_exit_watch;

__attribute__((constructor)) void InstallExitHook() {
  (void)&t_exit_watch;  // constructs it on the main thread
  RegisterModule(&kKernel);
}

// Directory of the shared object this code is in (libw31.so), with a
// trailing slash; empty when it cannot be told.
const std::string& LayerDirectory() {
  static const std::string dir = [] {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&LayerDirectory), &info) || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }();
  return dir;
}

}  // namespace

}  // namespace w31

using namespace w31;

bool w31_ProcessExiting() noexcept { return g_exiting.load(); }

HINSTANCE w31_RegisterModule(const ModuleDefinition* def) noexcept {
  std::lock_guard lock(g_modules_lock);
  for (size_t i = 0; i < kMaxModules; ++i) {
    if (g_modules[i].def == def) return HandleOf(i);
  }
  for (size_t i = 0; i < kMaxModules; ++i) {
    if (!g_modules[i].def) {
      g_modules[i] = Module{def, nullptr, 0};
      return HandleOf(i);
    }
  }
  return 0;
}

void w31_UnregisterModule(HINSTANCE h) noexcept {
  std::lock_guard lock(g_modules_lock);
  if (Module* m = FromHandle(h)) *m = Module{};
}

const char* w31_ProgramDirectory() noexcept {
  static char dir[4096];
  static std::once_flag once;
  std::call_once(once, [] {
    ssize_t n = ::readlink("/proc/self/exe", dir, sizeof dir - 1);
    if (n <= 0) {
      std::strcpy(dir, "./");
      return;
    }
    dir[n] = 0;
    if (char* slash = std::strrchr(dir, '/')) slash[1] = 0;
  });
  return dir;
}

const char* w31_ProgramName() noexcept {
  static char name[256];
  static std::once_flag once;
  std::call_once(once, [] {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    const char* base = std::strrchr(path, '/');
    const char* from = base ? base + 1 : path;
    const size_t len = std::min(std::strlen(from), sizeof name - 1);
    std::memcpy(name, from, len);
    name[len] = 0;
  });
  return name;
}

HINSTANCE LoadLibrary(const char* name) {
  if (!name) return kLoadErrorFileNotFound;
  std::lock_guard lock(g_modules_lock);
  const std::string upper = ModuleNameOf(name);
  std::string file = "lib" + upper + ".so";
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Our libraries under their soname first (the run-time package has only
  // that name; the plain one is the development package's link), then under
  // the plain name (a library of a host's own, dropped beside the program).
  const std::string names[] = {file + "." W31_SOVERSION, file};

  // Next to the program, in ../lib beside it, beside the layer itself, then
  // the loader's own search. The layer's directory is named outright: left
  // to the loader's search, the layer's run path is used only when the layer
  // itself calls dlopen, and a sanitizer's dlopen interceptor stands in
  // between (the search then sees the sanitizer's run path instead).
  const std::string dir = ProgramDirectory();
  const std::string dirs[] = {dir, dir + "../lib/", LayerDirectory(), ""};
  void* dl = nullptr;
  for (const std::string& d : dirs) {
    for (const std::string& n : names) {
      if ((dl = ::dlopen((d + n).c_str(), RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (dl) break;
  }
  Module* m = FindByName(upper);
  if (!m) {
    // Not a library module of ours: a built-in one (KERNEL), or nothing.
    if (dl) ::dlclose(dl);
    return kLoadErrorFileNotFound;
  }
  if (dl) {
    if (m->dl)
      ::dlclose(dl);  // one dlopen reference per module is enough
    else
      m->dl = dl;
  }
  ++m->loadCount;
  m->freed = false;
  return static_cast<HINSTANCE>(kFirstHandle + (m - g_modules) * kHandleStep);
}

void FreeLibrary(HINSTANCE h) {
  void* dl = nullptr;
  {
    std::lock_guard lock(g_modules_lock);
    Module* m = FromHandle(h);
    if (!m || m->loadCount == 0) return;
    if (--m->loadCount == 0) {
      dl = m->dl;
      m->dl = nullptr;
      // A library's last reference: it is unloaded, as far as the program
      // can tell. A module of the layer (KERNEL) is never unloaded.
      m->freed = m->def->libmain || m->def->wep;
    }
  }
  // Outside the lock: the library's unload hook unregisters itself.
  if (dl) ::dlclose(dl);
}

HMODULE GetModuleHandle(const char* name) {
  if (!name) return 0;
  std::lock_guard lock(g_modules_lock);
  Module* m = Live(FindByName(ModuleNameOf(name)));
  return m ? static_cast<HMODULE>(kFirstHandle + (m - g_modules) * kHandleStep) : 0;
}

FARPROC GetProcAddress(HMODULE h, const char* name) {
  std::lock_guard lock(g_modules_lock);
  Module* m = Live(FromHandle(h));
  if (!m || !name) return nullptr;
  const auto ordinal = reinterpret_cast<uintptr_t>(name);
  for (size_t i = 0; i < m->def->count; ++i) {
    const ExportEntry& e = m->def->exports[i];
    if (ordinal <= 0xFFFF ? e.ordinal == ordinal : std::strcmp(e.name, name) == 0) return e.address;
  }
  return nullptr;
}
