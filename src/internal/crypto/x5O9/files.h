// Whole-file reads and writes with path errors. Also used by hsm for key and
// token files, since reads here wipe their buffers.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::internal::crypto::x5O9 {

// The content of the file at path; open and read failures are path errors.
base::Result<std::string> readFile(const std::string& path);

// Replaces the file at path with data, ending with exactly the given mode
// whatever file stood there before: the data goes into a new temporary file
// beside it (created for the owner only), which gets the mode and is then
// renamed over path.
base::Error writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace ostrel::internal::crypto::x5O9
