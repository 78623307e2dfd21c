/*
 * Answers from macros the compiler predefines, so the words describe the build target and not the
 * machine it runs on. The views point at string literals and stay valid throughout.
 */
#include "internal/sys/platform.h"


// # does not expand its argument, so a second macro is needed: OSTREL_STR(__GNUC__) becomes
// OSTREL_STR2(12), then "12".
#define OSTREL_STR2(x) #x
#define OSTREL_STR(x) OSTREL_STR2(x)

namespace ostrel::internal::sys {

std::string_view OS() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ too, so it has to be tested first.
std::string_view Compiler() {
#if defined(__clang__)
  return "clang-" OSTREL_STR(__clang_major__) "." OSTREL_STR(__clang_minor__) "." OSTREL_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" OSTREL_STR(__GNUC__) "." OSTREL_STR(__GNUC_MINOR__) "." OSTREL_STR(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string_view Runtime() {
#if defined(__GLIBCXX__)
  return "libstdc++-" OSTREL_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  return "libc++-" OSTREL_STR(_LIBCPP_VERSION);
#else
  return "unknown";
#endif
}

}  // namespace ostrel::internal::sys
