// mmio: buffered reading of files found the way the old platform found them.
//
// Each open file is a descriptor, a read position of our own and one buffer.
// Reads go through pread at that position, so a seek is only arithmetic (no
// system call), and a read at least as large as the buffer goes straight into
// the caller's memory. Buffers are reused from one open to the next and are
// never cleared: only bytes read from the file are ever copied out of them.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "kernel/hooks_internal.h"
#include "w31/mmsystem.h"
#include "kernel/text_internal.h"

namespace w31::mm {
namespace {

constexpr size_t kBufferSize = 8192;  // the old platform's default buffer

struct File {
  int fd = -1;
  int64_t position = 0;     // where the next read starts
  int64_t size = -1;        // the file's length, looked up when first needed
  int64_t bufferStart = 0;  // file offset of buffer[0]
  size_t bufferFill = 0;    // bytes of the file held in the buffer
  std::unique_ptr<char[]> buffer;
};

std::map<HMMIO, File>& Files() {
  static auto* files = new std::map<HMMIO, File>;
  return *files;
}
// A buffer of a closed file, kept for the next open.
std::unique_ptr<char[]>& SpareBuffer() {
  static auto* spare = new std::unique_ptr<char[]>;
  return *spare;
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

// pread until count bytes, the end of the file or an error; bytes read.
size_t ReadAt(int fd, char* to, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, to + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int32_t Read(File& f, char* to, size_t count) {
  size_t done = 0;
  // What the buffer already holds.
  if (f.position >= f.bufferStart && f.position < f.bufferStart + static_cast<int64_t>(f.bufferFill)) {
    const size_t at = static_cast<size_t>(f.position - f.bufferStart);
    done = std::min(count, f.bufferFill - at);
    std::memcpy(to, f.buffer.get() + at, done);
    f.position += static_cast<int64_t>(done);
  }
  if (done == count) return static_cast<int32_t>(done);
  if (count - done >= kBufferSize) {  // large: straight into the caller's memory
    const size_t n = ReadAt(f.fd, to + done, count - done, f.position);
    f.position += static_cast<int64_t>(n);
    return static_cast<int32_t>(done + n);
  }
  f.bufferStart = f.position;
  f.bufferFill = ReadAt(f.fd, f.buffer.get(), kBufferSize, f.position);
  const size_t n = std::min(count - done, f.bufferFill);
  std::memcpy(to + done, f.buffer.get(), n);
  f.position += static_cast<int64_t>(n);
  return static_cast<int32_t>(done + n);
}

}  // namespace

namespace {
std::string FindFile(const std::string& name) {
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

}  // namespace

}  // namespace w31::mm

using namespace w31::mm;
namespace trace = w31::trace;

size_t w31_mm_FindDataFile(const char* name, char* path, size_t size) {
  return w31::internal::PutText(name ? FindFile(name) : std::string(), path, size);
}

void w31_mm_SetSearchDirectories(const char* const* dirs, size_t count) {
  std::vector<std::string> list;
  for (size_t i = 0; i < count; ++i) list.emplace_back(dirs[i] ? dirs[i] : "");
  SearchDirectories() = list;
}

HMMIO mmioOpen(const char* name, void* info, uint32_t flags) {
  trace::Emit("MMSYSTEM", "mmioOpen(\"%s\", %s, 0x%X)", name ? name : "", info ? "info" : "NULL", flags);
  if (!name || flags != MMIO_READ || w31::fault::Take("mmioOpen")) return 0;
  const std::string path = FindFile(name);
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  File file;
  file.fd = fd;
  file.buffer = std::move(SpareBuffer());
  if (!file.buffer) file.buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  const HMMIO h = g_next;
  g_next = static_cast<HMMIO>(g_next + 2);
  Files().emplace(h, std::move(file));
  return h;
}

int32_t w31_mm_mmioReadHost(HMMIO h, void* buffer, int32_t count) {
  trace::Emit("MMSYSTEM", "mmioRead(0x%04X, %d)", h, count);
  auto it = Files().find(h);
  if (it == Files().end() || count < 0 || w31::fault::Take("mmioRead")) return -1;
  return Read(it->second, static_cast<char*>(buffer), static_cast<size_t>(count));
}

int32_t mmioRead(HMMIO h, HPSTR huge, int32_t count) {
  if (count < 0 || !w31_FarValid(huge, static_cast<uint32_t>(count))) return -1;
  return w31_mm_mmioReadHost(h, w31_ResolveFar(huge, static_cast<uint32_t>(count)), count);
}

int32_t mmioSeek(HMMIO h, int32_t offset, int16_t origin) {
  trace::Emit("MMSYSTEM", "mmioSeek(0x%04X, %d, %d)", h, offset, origin);
  auto it = Files().find(h);
  if (it == Files().end() || w31::fault::Take("mmioSeek")) return -1;
  File& f = it->second;
  int64_t base = 0;
  if (origin == SEEK_CUR_) {
    base = f.position;
  } else if (origin == SEEK_END_) {
    if (f.size < 0) {
      struct stat st;
      if (::fstat(f.fd, &st) != 0) return -1;
      f.size = st.st_size;
    }
    base = f.size;
  } else if (origin != SEEK_SET_) {
    return -1;
  }
  const int64_t to = base + offset;
  if (to < 0 || to > INT32_MAX) return -1;
  f.position = to;
  return static_cast<int32_t>(to);
}

uint16_t mmioClose(HMMIO h, uint16_t flags) {
  trace::Emit("MMSYSTEM", "mmioClose(0x%04X, %u)", h, flags);
  auto it = Files().find(h);
  if (it == Files().end()) return 1;
  ::close(it->second.fd);
  SpareBuffer() = std::move(it->second.buffer);
  Files().erase(it);
  return 0;
}
