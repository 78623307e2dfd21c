// The end of a stream or of a listing, told apart from failures by identity.
#pragma once

#include "base/error.h"

namespace ostrel::sdk::kms {

// "EOF": a log stream or an Iter has nothing more. Compare with base::Is.
const base::Error& ErrEOF();

}  // namespace ostrel::sdk::kms
