// A directory of the test's own, made by mkdtemp (mode 0700) under the
// tests' temporary directory (TEST_TMPDIR or TMPDIR, else /tmp), and
// removed with all it holds when the object ends, a failed assertion
// included. path is empty (and the test failed) when it could not be made.
//
//     testing_support::ScratchDir dir("my_test_");
//     ASSERT_FALSE(dir.path.empty());
//     std::ofstream(dir / "a.wav") << ...;
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testing_support {

struct ScratchDir {
  explicit ScratchDir(const std::string& stem) {
    std::string pattern = testing::TempDir() + stem + "XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
    EXPECT_FALSE(path.empty()) << "mkdtemp " << pattern;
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

}  // namespace testing_support
