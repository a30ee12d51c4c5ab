// A directory of a test's (or a fuzz harness's) own, made by mkdtemp (mode
// 0700) under the tests' temporary directory (TEST_TMPDIR or TMPDIR, else
// /tmp), and removed with all it holds when the object ends, a failed
// assertion included. path is empty when it could not be made, and then
// onFailure was called: by default the running test fails (the tests'
// support library); a fuzz harness, which has no test to fail, aborts.
//
//     testing_support::ScratchDir dir("my_test_");
//     ASSERT_FALSE(dir.path.empty());
//     std::ofstream(dir / "a.wav") << ...;
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace testing_support {

// The directory temporary files go under, ending in a slash.
inline std::string TempRoot() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* dir = ::getenv(name);
    if (dir && *dir) return std::string(dir).back() == '/' ? dir : std::string(dir) + "/";
  }
  return "/tmp/";
}

using ScratchFailure = void (*)(const std::string& what);
// Fails the running test with what (tests/support/scratch.cpp).
void FailTheTest(const std::string& what);

struct ScratchDir {
  explicit ScratchDir(const std::string& stem, ScratchFailure onFailure = FailTheTest) {
    std::string pattern = TempRoot() + stem + "XXXXXX";
    if (::mkdtemp(pattern.data()))
      path = pattern;
    else
      onFailure("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The path of name inside it.
  std::string operator/(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// A character device node named name in dir, with the kernel's numbers
// major:minor (1:3 the null device, 1:7 the full one), writable by anyone as
// those are: a device of the test's own rather than a /dev path by name.
// Empty when it cannot be made (mknod needs root); errno says why.
inline std::string DeviceNodeIn(const std::string& dir, const std::string& name, unsigned major, unsigned minor) {
  const std::string node = dir + "/" + name;
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return {};
  ::chmod(node.c_str(), 0666);  // past the umask
  return node;
}

}  // namespace testing_support
