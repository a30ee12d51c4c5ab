// The boss program on the simulated display, in a directory of its own
// where the test puts (or leaves out) BOSS.BMP.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backends/sim/sim_internal.h"
#include "boss/boss_internal.h"
#include "w31/mmsystem.h"
#include "support/bmp.h"

namespace boss_test {

using testing_support::Bmp;

// The program as in a new process: no windows, the simulated display at
// 1024 x 768, and boss's static state back at zero. False when the
// simulated display cannot be chosen.
inline bool FreshProgram() {
  w31::user::ResetWindows();
  if (!w31::user::SelectDisplayDriver("sim")) return false;
  w31::gdi::ResetDisplay();
  w31::sim::SetDesktop(1024, 768);
  std::memset(&PictureInfo, 0, sizeof PictureInfo);
  PictureWidth = PictureHeight = 0;
  IdentityPalette = 0;
  SurfaceDC = 0;
  SurfaceBitmap = OldSurfaceBitmap = 0;
  SurfaceBits = FarPtr<uint8_t>();
  return true;
}

class InDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "boss_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
    dir_ = dir;
    std::filesystem::current_path(dir_);
    w31::sim::Reset();
    ASSERT_TRUE(FreshProgram());
    w31::mm::SetSearchDirectories({""});  // this test's directory alone, not the installed picture
  }
  void TearDown() override {
    w31::mm::SetSearchDirectories({});
    std::filesystem::current_path(old_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  void Write(const std::vector<uint8_t>& bytes, const char* name = "BOSS.BMP") const {
    FILE* f = std::fopen((dir_ / name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  static std::vector<std::string> Calls(const std::string& name) { return w31::sim::Calls(name); }
  static std::vector<std::string> Journal() { return w31::sim::Journal(); }
  static std::string H(uint16_t h) { return w31::sim::Format("0x%04X", h); }
  // Index of the first journal entry starting with prefix at or after from; -1 when none.
  static int Find(const std::vector<std::string>& j, const std::string& prefix, int from = 0) {
    for (int i = from; i < static_cast<int>(j.size()); ++i)
      if (j[i].rfind(prefix, 0) == 0) return i;
    return -1;
  }

  std::filesystem::path old_, dir_;
};

}  // namespace boss_test
