/*
 * Starts and stops the gperftools CPU profiler, whose state is shared by the whole process, and
 * turns a failed start into an error.
 */
#include "internal/pprof/cpu.h"

#include <gperftools/profiler.h>

#include <cerrno>
#include <cstring>

namespace ostrel::internal::pprof {

base::Error StartCPU(const std::string& path) {
  ProfilerState st{};
  ProfilerGetCurrentState(&st);
  if (st.enabled) return base::Error::New("pprof: CPU profiling already in progress");
  // Cleared so that a nonzero value after a failed start does not stem from an earlier call.
  errno = 0;
  if (!ProfilerStart(path.c_str())) {
    if (errno != 0) return base::Error::New(std::string("pprof: ") + std::strerror(errno));
    return base::Error::New("pprof: the CPU profiler did not start");
  }
  return {};
}

void StopCPU() { ProfilerStop(); }

}  // namespace ostrel::internal::pprof
