#include "internal/assert/assert.h"

#include <unistd.h>

#include <string>

#include "internal/assert/report.h"
#include "internal/sys/stack.h"

namespace ostrel::internal::assert::detail {

void Abort(const char* message) {
  uintptr_t pcs[40];
  // Skip this function: the first frame is the code that made the assertion.
  size_t n = sys::Callers(1, pcs);
  std::string text = Report(message, std::span<const uintptr_t>(pcs, n));
  // One write; a failure changes nothing, the process ends regardless.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(137);
}

}  // namespace ostrel::internal::assert::detail
