// Failures of operating-system calls on a path, keeping the errno so that
// callers can tell "does not exist" from other failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// The payload of a path error: the operation ("open", "stat", ...), the path
// and the system error number (0 when the failure is not a system error).
struct PathError final : ErrorPayload {
  PathError(std::string op, std::string path, int errnum)
      : Op(std::move(op)), Path(std::move(path)), Errno(errnum) {}

  std::string Op;
  std::string Path;
  int Errno;
};

// "op path: " and the system's text for errnum; the path is shown escaped
// (it may come from outside), the payload keeps it as given.
Error NewPathError(std::string_view op, std::string_view path, int errnum);
// "op path: " and text; Errno is 0.
Error NewPathError(std::string_view op, std::string_view path, std::string_view text);

// Whether a path error in err's chain says that the path does not exist.
bool IsNotExist(const Error& err);

}  // namespace ostrel::base
