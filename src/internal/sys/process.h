// The program's own start: its arguments and environment as they were when it
// began, the executable it runs from, and a fresh run of it in this process.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::internal::sys {

// The arguments the program started with, argv[0] first. Later changes to
// argv do not show.
const std::vector<std::string>& Args();
// The environment at start, as "NAME=value" strings; setenv/unsetenv later on
// do not show.
const std::vector<std::string>& Environ();

// The executable, resolved once from /proc/self/exe at start, so that a binary
// replaced on disk afterwards is found under its path, not as "(deleted)".
// The error when it could not be resolved.
const std::string& Executable();
base::Error ExecutableError();

// Replaces the process with a fresh run of Executable() with Args() and
// Environ(): every descriptor above 2 becomes close-on-exec first and the
// signal mask is emptied, since both survive execve. Returns only on failure;
// the descriptors stay marked then.
base::Error ExecSelf();

}  // namespace ostrel::internal::sys
