// Waits on the process's reader-writer locks (base::RWMutex), sampled while
// a profiling run asks for them, in the contention text format that the
// pprof tool reads.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::internal::pprof {

// Block sampling: a wait of d ns is recorded with probability min(1, d/rate);
// 0 ends it. Setting a rate above 0 drops what was recorded before.
void SetBlockRate(uint32_t rate);
// Mutex sampling: one in fraction contended acquisitions is recorded; 0 ends
// it. Setting a fraction above 0 drops what was recorded before.
void SetMutexFraction(uint32_t fraction);

// "--- contention", the clock rate and sampling period, one line per stack
// ("<ns> <count> @ <addresses>") and the process's memory map.
std::string BlockProfile();
std::string MutexProfile();

}  // namespace ostrel::internal::pprof
