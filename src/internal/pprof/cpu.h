// The CPU profiler of the process: one run at a time, written to a file in
// the binary CPU profile format that the pprof tool reads.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::internal::pprof {

// Starts sampling into the file at path (created or truncated). Fails while
// a run is in progress.
base::Error StartCPU(const std::string& path);
// Ends the run and completes the file; nothing when none runs.
void StopCPU();

}  // namespace ostrel::internal::pprof
