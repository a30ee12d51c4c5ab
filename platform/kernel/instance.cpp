// The previous-instance test: a per-user claim on the program's name, held as
// a bound abstract Unix socket. The kernel drops the binding when the process
// ends, however it ends, so the claim can never go stale.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "w31/kernel.h"

bool w31_ClaimInstance(const char* name) noexcept {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: behave as the only copy
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, then text; not a file, nothing to clean up.
  int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "w31-instance/%u/%s",
                          static_cast<unsigned>(::getuid()), name);
  if (len < 0) len = 0;
  socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min<size_t>(len, sizeof addr.sun_path - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open for the life of the process: that is the claim
}
