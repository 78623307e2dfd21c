// Counter-mode HMAC key derivation with a little-endian byte layout of its own.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>

#include "base/base64.h"

namespace ostrel::internal::crypto {

// Derives length bytes from key, label and context. Block i (from 1) is the
// HMAC under key, with the given hash, of
//   uint32le(i) || label || 0x00 || context || uint32le(length)
// and the output is the blocks concatenated and cut to length. The layout is
// part of stored data (sealed root keys, derived API and node keys): never
// change it. Never fails; thread-safe. The output is key material: the caller
// cleanses it.
base::Bytes DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, uint32_t length,
                      std::span<const uint8_t> label, std::span<const uint8_t> context);

// The same into out, whose size is the length (at most 2^32-1 bytes).
void DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, std::span<const uint8_t> label,
               std::span<const uint8_t> context, std::span<uint8_t> out);

}  // namespace ostrel::internal::crypto
