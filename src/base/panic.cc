/*
 * Prints by explicit length, as a string_view need not end in a null.
 */
#include "base/panic.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::base {

void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel::base
