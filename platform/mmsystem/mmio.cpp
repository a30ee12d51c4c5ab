// mmio: buffered reading of files found the way the old platform found them.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>

#include "kernel/hooks_internal.h"
#include "mmsystem/mmsystem.h"

namespace w31::mm {
namespace {

struct File {
  FILE* f;
  std::unique_ptr<char[]> buffer;
};

std::map<HMMIO, File>& Files() {
  static auto* files = new std::map<HMMIO, File>;
  return *files;
}
HMMIO g_next = 0x4002;
std::vector<std::string>& SearchDirectories() {
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// name in dir, letters matched without regard to case.
std::string InDirectory(const std::string& dir, const std::string& name) {
  if (IsFile(dir + name)) return dir + name;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0 && IsFile(dir + e->d_name)) {
      found = dir + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string FindDataFile(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsFile(name) ? name : std::string{};
  const std::string program = ProgramDirectory();
  std::vector<std::string> dirs = SearchDirectories();
  if (dirs.empty()) dirs = {std::string(), program, program + "../share/w31/", std::string(W31_DATADIR "/")};
  for (const std::string& dir : dirs) {
    std::string p = InDirectory(dir, name);
    if (!p.empty()) return p;
  }
  return {};
}

void SetSearchDirectories(const std::vector<std::string>& dirs) { SearchDirectories() = dirs; }

}  // namespace w31::mm

using namespace w31::mm;
namespace trace = w31::trace;

HMMIO mmioOpen(const char* name, void* info, uint32_t flags) {
  trace::Emit("MMSYSTEM", "mmioOpen(\"%s\", %s, 0x%X)", name ? name : "", info ? "info" : "NULL", flags);
  if (!name || flags != MMIO_READ || w31::fault::Take("mmioOpen")) return 0;
  const std::string path = FindDataFile(name);
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  File file{f, std::make_unique<char[]>(65536)};
  std::setvbuf(f, file.buffer.get(), _IOFBF, 65536);
  const HMMIO h = g_next;
  g_next = static_cast<HMMIO>(g_next + 2);
  Files().emplace(h, std::move(file));
  return h;
}

int32_t mmioRead(HMMIO h, void* buffer, int32_t count) {
  trace::Emit("MMSYSTEM", "mmioRead(0x%04X, %d)", h, count);
  auto it = Files().find(h);
  if (it == Files().end() || count < 0 || w31::fault::Take("mmioRead")) return -1;
  return static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), it->second.f));
}

int32_t mmioRead(HMMIO h, FarPtr<uint8_t> huge, int32_t count) {
  if (count < 0 || !w31::RangeValid(huge.selector(), huge.offset(), static_cast<uint32_t>(count))) return -1;
  return mmioRead(h, w31::ResolveLinear(huge.selector(), huge.offset(), static_cast<uint32_t>(count)), count);
}

int32_t mmioSeek(HMMIO h, int32_t offset, int16_t origin) {
  trace::Emit("MMSYSTEM", "mmioSeek(0x%04X, %d, %d)", h, offset, origin);
  auto it = Files().find(h);
  if (it == Files().end() || origin != SEEK_SET_ || offset < 0 || w31::fault::Take("mmioSeek")) return -1;
  if (std::fseek(it->second.f, offset, SEEK_SET) != 0) return -1;
  return offset;
}

uint16_t mmioClose(HMMIO h, uint16_t flags) {
  trace::Emit("MMSYSTEM", "mmioClose(0x%04X, %u)", h, flags);
  auto it = Files().find(h);
  if (it == Files().end()) return 1;
  std::fclose(it->second.f);
  Files().erase(it);
  return 0;
}
