// Internal: how every module with drivers (wave output, the timer, the
// display, the message box) knows and chooses them.
//
// Each backend folder gives the module one bootstrap record of one shape:
//
//     struct XDriver {
//       const char* name;          // what a caller asks for: "sdl", "sim"
//       const char* description;   // for messages: "sound card"
//       bool (*available)();       // may it be used on this machine now?
//       ... (*create)(...);        // a device of it, or null
//     };
//
// and the module keeps one table of them, the real ones first. A driver is
// chosen by name, or, given no name, as the first in the table that is
// available. Until a choice is made the first of the table serves; Reset
// goes back to that. Choosing changes nothing else in the module.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace w31 {

inline bool AlwaysAvailable() { return true; }

template <typename Driver>
class DriverChoice {
 public:
  template <size_t N>
  constexpr explicit DriverChoice(const Driver* const (&table)[N]) noexcept : table_(table), count_(N) {}

  // The driver of that name, or (empty name) the first available one; null
  // for an unknown name or when none is available.
  const Driver* Find(std::string_view name) const {
    for (size_t i = 0; i < count_; ++i) {
      const Driver* d = table_[i];
      if (name.empty() ? d->available() : name == d->name) return d;
    }
    return nullptr;
  }
  // Makes it the current one; false (and nothing changed) when Find fails.
  bool Select(std::string_view name) {
    const Driver* d = Find(name);
    if (d) chosen_.store(d, std::memory_order_release);
    return d != nullptr;
  }
  const Driver* Current() const noexcept {
    const Driver* d = chosen_.load(std::memory_order_acquire);
    return d ? d : table_[0];
  }
  void Reset() noexcept { chosen_.store(nullptr, std::memory_order_release); }

 private:
  const Driver* const* table_;
  size_t count_;
  std::atomic<const Driver*> chosen_{nullptr};
};

}  // namespace w31
