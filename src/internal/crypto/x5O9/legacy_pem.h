// Package-internal: legacy password-protected PEM blocks (RFC 1423).
#pragma once

#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "internal/crypto/x5O9/pem.h"

namespace ostrel::internal::crypto::x5O9 {

// The plaintext of a block whose "DEK-Info" header names a CBC cipher and
// its IV: the key is derived from password and the IV's first 8 bytes (MD5,
// one iteration). A wrong password mostly shows as bad padding: "pem:
// decryption password incorrect". The result is key material.
base::Result<base::Bytes> decryptPEMBlock(const PEMBlock& block, std::string_view password);

}  // namespace ostrel::internal::crypto::x5O9
