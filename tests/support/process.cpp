#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstring>

extern char** environ;

namespace testing_support {

namespace {
// The emulator's command line in a cross build (words separated by spaces),
// empty in a native one.
#ifdef W31_TEST_EMULATOR
constexpr const char* kEmulator = W31_TEST_EMULATOR;
#else
constexpr const char* kEmulator = "";
#endif

// The ELF machine field of a file, or -1 if it is no ELF file.
int ElfMachine(const char* path) {
  unsigned char head[20];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool read = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  if (!read || std::memcmp(head,
                           "\x7f"
                           "ELF",
                           4) != 0)
    return -1;
  return head[5] == 2 ? head[18] << 8 | head[19] : head[18] | head[19] << 8;  // EI_DATA: big or little end
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A program for the processor these tests run on is started through the
// emulator, as the host's kernel cannot run it; the host's own programs
// (a shell, sox) are started as they are.
std::vector<std::string> Runnable(const std::vector<std::string>& argv) {
  if (!*kEmulator || argv.empty()) return argv;
  static const int self = ElfMachine("/proc/self/exe");  // the emulator shows the program it runs
  if (self < 0 || ElfMachine(argv[0].c_str()) != self) return argv;
  std::vector<std::string> run;
  for (const char* p = kEmulator; *p;) {
    const char* end = std::strchr(p, ' ');
    if (!end) end = p + std::strlen(p);
    if (end > p) run.emplace_back(p, end);
    p = *end ? end + 1 : end;
  }
  run.insert(run.end(), argv.begin(), argv.end());
  return run;
}

Child::Child(const std::vector<std::string>& program, const std::vector<std::string>& env) {
  const std::vector<std::string> argv = Runnable(program);
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const std::string& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

Child::~Child() {
  CloseInput();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string Child::ReadLine(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const long long left = deadline - NowMs();
    if (out_ < 0 || left <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      std::string rest;
      rest.swap(buffered_);
      return rest;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::ReadAll(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (out_ >= 0 && NowMs() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      break;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const long long deadline = NowMs() + timeout_ms;
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (NowMs() > deadline) return -1;
    ::usleep(2000);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

std::string BuiltProgram(const std::string& name) {
  // A test's fixture program is in test-bin/, a program a user runs in bin/
  // (test-bin/ first: an older build tree may hold stale fixtures in bin/).
  const std::string fixture = std::string(W31_TEST_TOOLDIR) + "/" + name;
  return ::access(fixture.c_str(), X_OK) == 0 ? fixture : std::string(W31_TEST_BINDIR) + "/" + name;
}

std::string BuiltCommand(const std::string& name) {
#ifdef W31_TEST_EMULATED_BINDIR
  return std::string(W31_TEST_EMULATED_BINDIR) + "/" + name;
#else
  return BuiltProgram(name);
#endif
}

bool Emulated() { return *kEmulator != 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace testing_support
