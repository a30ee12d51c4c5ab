// Internal: a text handed to a caller's buffer as the installed headers say
// (kernel.h): at most size bytes with the NUL, the whole length returned.
#pragma once

#include <cstring>
#include <string_view>

namespace w31::internal {

inline size_t PutText(std::string_view text, char* buffer, size_t size) noexcept {
  if (size > 0 && buffer) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

}  // namespace w31::internal
