// Reading a whole file that a user names, within a bound: such a path may be
// a device or a pipe that never ends.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ostrel::base {

// The file's bytes, or a path error: "open"/"read" failures as they come, and
// "read PATH: file is larger than N bytes" when it holds more than max bytes.
// With wipe, the bounce buffer and any partial content are cleared.
Result<std::string> ReadFileAtMost(const std::string& path, size_t max, bool wipe = false);

}  // namespace ostrel::base
