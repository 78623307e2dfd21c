// Replacing a file so that it is never seen half-written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace ostrel::internal::aio {

// Replaces the file at path with data: written to path + ".tmp" (created with
// perm, subject to the umask), flushed, moved over path in one step, and the
// directory flushed. Calls in one process run one after the other. On a
// failure before the move the target is unchanged and no temporary file is
// left; a failed directory flush leaves the new content in place.
base::Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t perm);

}  // namespace ostrel::internal::aio
