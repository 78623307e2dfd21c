// Package-internal: the clock of the Thales kind's client-certificate expiry
// warnings.
#pragma once

#include <atomic>

#include "base/time.h"

namespace ostrel::hsm {

// Read on every operation that presents the certificate; tests replace it.
extern std::atomic<base::Time (*)()> thalesNow;

}  // namespace ostrel::hsm
