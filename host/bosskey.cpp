/*
 * Looks for an executable named boss, spawns it without waiting, and lets the caller poll for its
 * exit. pid_ ties the steps together: Start sets it, Ended reaps the child and puts it back to -1,
 * and the destructor terminates a child still recorded there.
 */
#include "bosskey.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "w31/kernel.h"

extern char** environ;

namespace host {
namespace {

bool Runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindBoss() {
  const std::string beside = std::string(w31::ProgramDirectory()) + "boss";
  if (Runnable(beside)) return beside;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t at = 0;
  // The <= lets an empty last entry count: for "/bin:" (size 5) at goes 0, 5, 6, and the pass at 5
  // tries ".". An unset PATH gives that one pass too.
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    if (Runnable(dir + "/boss")) return dir + "/boss";
    at = end + 1;
  }
  return {};
}

bool BossProcess::Start(const std::string& path, std::string* error) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // SIGPIPE goes back to its default in boss: only we set it aside.
  posix_spawnattr_t attr;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int e = ::posix_spawn(&pid_, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps Ended and the destructor off it.
    pid_ = -1;
    *error = "cannot start " + path + ": " + std::strerror(e);
    return false;
  }
  return true;
}

bool BossProcess::Ended(int* code) {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  // Once reaped, the pid may be reused, so it is forgotten here. Death by SIGTERM (15) gives code
  // 143.
  pid_ = -1;
  *code = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

BossProcess::~BossProcess() {
  // The program ends while boss still shows (a signal): boss goes with it.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace host
