// Heap samples of the allocator, in the heap profile text format that the
// pprof tool reads.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::internal::pprof {

// The allocations sampled so far and still live. Without tcmalloc (builds
// with the sanitizers) it fails with "heap profiling needs tcmalloc". A
// process started without TCMALLOC_SAMPLE_PARAMETER samples nothing: the
// profile then holds no allocation.
base::Result<std::string> HeapSample();

}  // namespace ostrel::internal::pprof
