// Whether the cryptographic platform runs in FIPS 140-3 mode.
#pragma once

namespace ostrel::internal::crypto {

// True while the default library context prefers FIPS-approved algorithms
// ("fips=yes"). Queried on every use, so a change takes effect at once.
bool FIPSEnabled();

}  // namespace ostrel::internal::crypto
