// Package-internal: the deterministic ML-DSA-44 keys that HSMs derive.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "mtls/private_key.h"

namespace ostrel::hsm {

// The ML-DSA-44 key generated from seed by the deterministic key generation
// of FIPS 204. Failures read "hsm: failed to generate private key: " and the
// cause.
base::Result<mtls::PrivateKey> newPrivateKey(std::span<const uint8_t, 32> seed);

}  // namespace ostrel::hsm
