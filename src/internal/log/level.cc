/*
 * Picks a level's base name by testing thresholds in ascending order, then appends the offset;
 * DEBUG catches everything below INFO, so -6 becomes DEBUG-2.
 */
#include "internal/log/level.h"

#include <fmt/format.h>

namespace ostrel::internal::log {

std::string LevelName(Level level) {
  auto name = [](const char* base, int off) {
    return off == 0 ? std::string(base) : fmt::format("{}{:+d}", base, off);
  };
  if (level < LevelInfo) return name("DEBUG", level - LevelDebug);
  if (level < LevelWarn) return name("INFO", level - LevelInfo);
  if (level < LevelError) return name("WARN", level - LevelWarn);
  return name("ERROR", level - LevelError);
}

}  // namespace ostrel::internal::log
