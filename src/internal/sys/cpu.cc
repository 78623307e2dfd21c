/*
 * Asks an x86 processor through CPUID leaf 1 and answers false on any other architecture.
 */
#include "internal/sys/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ostrel::internal::sys {

bool SupportsAES() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax, ebx, ecx, edx;
  // Zero means the leaf is unavailable and the registers were not filled.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kPCLMULQDQ = 1u << 1, kAES = 1u << 25;
  return (ecx & kPCLMULQDQ) && (ecx & kAES);
#else
  return false;
#endif
}

}  // namespace ostrel::internal::sys
