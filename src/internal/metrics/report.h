// Errors that the metrics meet while in use (an invalid label value, a negative
// counter increment) never reach the caller: they are reported here, as a
// warning, and the update is dropped.
#pragma once

#include "base/error.h"

namespace ostrel::internal::metrics {

using Reporter = void (*)(const base::Error&);

// Replaces the reporter (the default writes "WARN " and the text to standard
// error); nullptr restores the default. Thread-safe.
void SetReporter(Reporter r);

// Hands err to the current reporter. Thread-safe.
void Report(const base::Error& err);

}  // namespace ostrel::internal::metrics
