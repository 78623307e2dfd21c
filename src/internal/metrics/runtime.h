// The figures of the process that the run-time gauges show, read from the
// operating system and the allocator.
#pragma once

#include <string>

namespace ostrel::internal::metrics {

// Fifteen figures of the process at one moment. Those that belong to a
// garbage-collected run time have no counterpart here and stay 0.
struct RuntimeFigures {
  double cpuTotal = 0;      // usable CPUs times the seconds since the process started
  double cpuUser = 0;       // user plus system CPU seconds of the process
  double cpuIdle = 0;       // cpuTotal less cpuUser, at least 0
  double gcTotal = 0;       // no collector: 0
  double gcPause = 0;       // no collector: 0
  double gcCycles = 0;      // no collector: 0
  double mem = 0;           // private writable mappings, data and stack (statm)
  double heapInUse = 0;     // allocator bytes in use (mallinfo2 uordblks + hblkhd)
  double heapFree = 0;      // allocator bytes held but free (mallinfo2 fordblks)
  double heapObjects = 0;   // the allocator does not count objects: 0
  double mainStack = 0;     // the main thread's stack mapping (VmStk)
  double threadStacks = 0;  // other threads times the default thread stack size
  double procs = 0;         // CPUs the process may run on (affinity mask)
  double threads = 0;       // threads of the process
  double lockWait = 0;      // not measured: 0
};

// Reads every figure; a figure that cannot be read stays 0.
void ReadRuntime(RuntimeFigures& f);

// The labels of the run-time info series.
struct RuntimeInfo {
  std::string version;   // the C++ runtime and OpenSSL of the build
  std::string os;        // "linux"
  std::string arch;      // "amd64", "arm64"
  std::string compiler;  // "gcc-12.2.0"
};
RuntimeInfo ReadRuntimeInfo();

}  // namespace ostrel::internal::metrics
