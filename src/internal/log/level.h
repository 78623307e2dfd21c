// Log levels and the sources that handlers ask for their threshold.
#pragma once

#include <functional>
#include <limits>
#include <string>

namespace ostrel::internal::log {

// Higher is more severe; the gaps leave room for levels in between.
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;
// What Handler::Floor gives when the handler's threshold can change at any
// moment: every level must be asked about.
inline constexpr Level kNoFloor = std::numeric_limits<Level>::min();

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower one with a signed
// offset ("DEBUG-2", "INFO+2", "ERROR+4").
std::string LevelName(Level level);

// Yields a level at every check, so a source that changes takes effect at
// once. Either absent, a fixed level, or a function. Copyable; calling it is
// as thread-safe as the function given.
class LevelSource {
 public:
  LevelSource() = default;
  LevelSource(Level fixed) : fixed_(fixed), set_(true) {}  // NOLINT: a fixed level
  explicit LevelSource(std::function<Level()> fn) : fn_(std::move(fn)), set_(fn_ != nullptr) {}

  bool Absent() const { return !set_; }
  // A level that never changes (absent or fixed), as opposed to a function.
  bool Fixed() const { return !fn_; }
  // The current level, or otherwise when absent.
  Level Get(Level otherwise) const {
    if (fn_) return fn_();
    return set_ ? fixed_ : otherwise;
  }

 private:
  std::function<Level()> fn_;
  Level fixed_ = 0;
  bool set_ = false;
};

}  // namespace ostrel::internal::log
