// Secret keys: the 256-bit keys that encrypt everything, with the one
// authenticated ciphertext layout of the system.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "internal/crypto/random.h"
#include "key/hmac_pads.h"
#include "key/types.h"

namespace pellmor::kms {
class SecretKey;
}

namespace ostrel::key {

// A cipher and its 32-byte key. The default value is an unset key. A plain
// value: one value or its copies may be used from any number of threads at
// once. The key bytes, and what is derived from them, are cleansed when a
// value is destroyed or overwritten; there is no printer.
//
// Ciphertext layout (n = plaintext length), n + 44 bytes in all:
//   [0, n)       the plaintext sealed by the AEAD
//   [n, n+16)    the AEAD tag
//   [n+16, n+32) salt: random, the per-message key is derived from it
//   [n+32, n+44) nonce: random, the AEAD nonce
// AES256 seals with AES-256-GCM under HMAC-SHA-256(key, salt); ChaCha20 with
// ChaCha20-Poly1305 under HChaCha20(key, salt).
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  SecretKeyType Type() const { return cipher_; }
  // The bytes that Encrypt adds.
  static constexpr size_t Overhead() { return 44; }

  // Seals plaintext bound to associatedData (not stored in the output).
  // Stops the process for an unset key; fails for ChaCha20 in FIPS mode or
  // when the random source fails.
  base::Result<base::Bytes> Encrypt(std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> associatedData = {}) const;
  // Opens what Encrypt sealed with the same key and associated data; any
  // other input fails with ErrInvalidCiphertext.
  base::Result<base::Bytes> Decrypt(std::span<const uint8_t> ciphertext,
                                    std::span<const uint8_t> associatedData = {}) const;
  // The same, into out (resized to the plaintext, its capacity reused), so that
  // one buffer serves many values. On failure out is wiped and emptied.
  base::Error DecryptTo(std::span<const uint8_t> ciphertext,
                        std::span<const uint8_t> associatedData, base::Bytes& out) const;

  // The stored message: Key and Type. Fails for an unset or unknown cipher.
  base::Error MarshalPB(pellmor::kms::SecretKey& msg) const;
  // Reads the stored message (an absent one has no key bytes). The FIPS rule is not applied
  // here but when the key is used. On error the key is unchanged.
  base::Error UnmarshalPB(const pellmor::kms::SecretKey& msg);

  // The binary encoding of the stored message, and back.
  base::Result<base::Bytes> MarshalBinary() const;
  base::Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  friend base::Result<SecretKey> NewSecretKey(SecretKeyType, std::span<const uint8_t>);

  // The per-message key of salt.
  void messageKey(std::span<const uint8_t, 16> salt, std::span<uint8_t, 32> out) const;
  // pads_ once it is made, made here by the first caller; nullptr while
  // another thread makes it.
  const HMACPads* readyPads() const;
  // Drops pads_ before key_ changes.
  void forgetPads();

  SecretKeyType cipher_{};
  std::array<uint8_t, 32> key_{};
  // The HMAC pads of key_ for AES256 keys, made at first use, so that keys
  // that are read but never used (most versions of a ring) do not pay for
  // them. padsState_ guards pads_: kNoPads, kMakingPads (one thread writes
  // pads_), kPadsReady (pads_ is fixed).
  mutable std::atomic<uint8_t> padsState_{0};
  mutable HMACPads pads_{};
};

// The FIPS rule: while the platform runs in FIPS 140-3 mode only AES256 may be
// made or used ("key: cipher not available in FIPS mode").
base::Error CheckFIPS(SecretKeyType type);

// A key of the type from a copy of bytes. In FIPS mode only AES256; the
// length must be 32. The type is not checked otherwise: callers pass 1 or 2.
base::Result<SecretKey> NewSecretKey(SecretKeyType type, std::span<const uint8_t> bytes);

// A key of 32 bytes read from random, or from the platform's secure source
// when random is empty; then NewSecretKey.
base::Result<SecretKey> GenerateSecretKey(SecretKeyType type,
                                          const internal::crypto::RandomSource& random = {});

}  // namespace ostrel::key
