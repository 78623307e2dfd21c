// The cipher suites of every TLS configuration of the system.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ostrel::internal::crypto {

// The suites (IANA numbers) that a TLS configuration offers and accepts, in
// preference order: in FIPS 140-3 mode the AES-GCM suites only, otherwise
// the ChaCha20-Poly1305 ones as well. The mode is read on every call.
// Thread-safe.
std::vector<uint16_t> TLSCiphers();

// Restricts ctx to exactly the suites of TLSCiphers (TLS 1.3 and TLS 1.2).
base::Error SetTLSCiphers(SSL_CTX* ctx);

// Restricts ctx to the given suites (IANA numbers) in that order; numbers
// that the system does not know fail.
base::Error SetTLSCipherList(SSL_CTX* ctx, std::span<const uint16_t> ids);

}  // namespace ostrel::internal::crypto
