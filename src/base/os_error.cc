/*
 * Builds path errors whose message is for people and whose payload is for code, and classifies
 * them by the payload.
 */
#include "base/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/escape.h"

namespace ostrel::base {

Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  return Error::WithPayload(
      fmt::format("{} {}: {}", op, Escape(path), std::strerror(errnum)),
      std::make_shared<const PathError>(std::string(op), std::string(path), errnum));
}

Error NewPathError(std::string_view op, std::string_view path, std::string_view text) {
  return Error::WithPayload(
      fmt::format("{} {}: {}", op, Escape(path), text),
      std::make_shared<const PathError>(std::string(op), std::string(path), 0));
}

// Goes by the stored errno, not the text, so an error that merely reads alike gives false.
bool IsNotExist(const Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr && p->Errno == ENOENT;
}

}  // namespace ostrel::base
