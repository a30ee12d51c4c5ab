// A private directory for a harness's files, made once under $TMPDIR (or
// /tmp) and removed with everything in it when the process exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string& ScratchDir(const char* name) {
  struct Temporary {
    std::string path;
    explicit Temporary(const char* name) {
      const char* tmp = ::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
      if (!::mkdtemp(pattern.data())) std::abort();
      path = pattern;
    }
    ~Temporary() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Temporary dir(name);
  return dir.path;
}

}  // namespace fuzz
