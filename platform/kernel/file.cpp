// The libraries' output files: standard streams whose bytes go out through
// a write of ours, so that a failure the writer never looks at is kept for
// the program to read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "w31/kernel.h"
#include "kernel/text_internal.h"

namespace w31 {
namespace {

struct Output {
  int fd = -1;
};

// The last file's outcome: the errno of its first failure, 0 while none.
// -1: none opened yet.
std::mutex g_lock;
int g_error = -1;

void Note(int error) {
  std::lock_guard lock(g_lock);
  if (g_error <= 0) g_error = error;
}

ssize_t Write(void* cookie, const char* data, size_t n) {
  auto* out = static_cast<Output*>(cookie);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(out->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A device that takes nothing and says nothing has refused too.
      Note(w == 0 ? EIO : errno);
      if (w == 0) errno = EIO;
      return done ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

int Close(void* cookie) {
  auto* out = static_cast<Output*>(cookie);
  // A close that fails (a network file system's deferred write) failed too;
  // EINTR still closed the descriptor.
  const int r = ::close(out->fd);
  if (r != 0 && errno != EINTR) Note(errno);
  delete out;
  return r != 0 && errno != EINTR ? -1 : 0;
}

}  // namespace
}  // namespace w31

using namespace w31;
using w31::internal::PutText;

FILE* w31_OpenOutputFile(const char* path) {
  {
    std::lock_guard lock(g_lock);
    g_error = 0;
  }
  if (!path) {
    Note(EINVAL);
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Note(errno);
    return nullptr;
  }
  auto* out = new Output{fd};
  FILE* f = ::fopencookie(out, "w", cookie_io_functions_t{nullptr, &Write, nullptr, &Close});
  if (!f) {
    const int e = errno;
    ::close(fd);
    delete out;
    Note(e);
    errno = e;
  }
  return f;
}

size_t w31_LastFileError(char* text, size_t size) {
  std::lock_guard lock(g_lock);
  return PutText(g_error > 0 ? std::strerror(g_error) : "", text, size);
}
