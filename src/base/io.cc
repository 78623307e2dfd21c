/*
 * Writes bytes to a descriptor by looping over system calls until none remain; empty data makes no
 * call.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::base {

Error FileWriter::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write fd {}: {}", fd_, std::strerror(errno));
    }
    // A short write leaves a rest, which the next round sends.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<FileWriter> Stderr() {
  static const auto w = std::make_shared<FileWriter>(STDERR_FILENO);
  return w;
}

}  // namespace ostrel::base
