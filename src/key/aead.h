// Package-internal primitives behind the ciphertext layout: the per-message
// key, the two AEADs and HMAC-SHA-256. All are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "key/types.h"

namespace ostrel::key {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;

using KeyBytes = std::span<const uint8_t, kKeySize>;

// HMAC-SHA-256 of msg under key into out (32 bytes).
void hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> msg,
                std::span<uint8_t, 32> out);

// The 32-byte per-message key of cipher t: HMAC-SHA-256 of the salt under key
// for AES256, HChaCha20 of key with the salt as input for ChaCha20. Stops the
// process for any other cipher.
void deriveMessageKey(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kSaltSize> salt,
                      std::span<uint8_t, kKeySize> out);

// Seals plaintext under cipher t's AEAD (AES-256-GCM or ChaCha20-Poly1305)
// into out, which holds plaintext.size() + 16 bytes: the ciphertext, then the
// tag. Fails only when the platform lacks the cipher.
base::Error sealAEAD(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kNonceSize> nonce,
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> ad, uint8_t* out);

// Opens sealed (ciphertext, then the 16-byte tag) into out, which holds
// sealed.size() - 16 bytes. False when sealed is shorter than a tag or does
// not authenticate; out is then cleansed.
bool openAEAD(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kNonceSize> nonce,
              std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out);

}  // namespace ostrel::key
