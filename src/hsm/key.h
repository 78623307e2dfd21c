// The software HSM key: a 32-byte secret given as text, which seals the root
// key and derives the administrator's and the nodes' keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hsm/hsm.h"
#include "internal/crypto/random.h"
#include "key/types.h"

namespace ostrel::hsm {

// A 32-byte key and its cipher. Immutable once made by ParseKey or
// GenerateKey, so any number of threads may use one at once. The key bytes
// are cleansed on destruction; there is no printer (String is the secret).
//
// Text form: "hsm:aes256:" or "hsm:chacha20:" and the key in padded standard
// base64, 55 or 57 characters.
class Key final : public HSM {
 public:
  // An unset key; using it stops the process.
  Key() = default;
  Key(const Key& other) = default;
  Key& operator=(const Key& other);
  ~Key() override;

  key::SecretKeyType Cipher() const { return cipher_; }

  // The text form.
  std::string String() const;

  base::Error Close() override { return {}; }
  // "hsm:varrok:soft".
  std::string Name() const override;
  // The key of the seed DeriveKey(SHA-256, key, 32, API-key label, context);
  // the cipher takes no part. ctx is not used.
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  // Encrypt, without associated data, under the secret key of the cipher and
  // DeriveKey(SHA-256, key, 32, root-key label, ""): plaintext + 44 bytes.
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  // Decrypt under the same key; anything Seal of this key did not produce
  // fails with ErrInvalidCiphertext.
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;

 private:
  friend base::Result<Key> ParseKey(std::string_view text);
  friend base::Result<Key> GenerateKey(const internal::crypto::RandomSource& random);

  void checkSet() const;

  std::array<uint8_t, 32> key_{};
  key::SecretKeyType cipher_{};
};

// The key of a text form.
base::Result<Key> ParseKey(std::string_view text);

// A new key of 32 bytes from random, or from the platform's secure source when
// random is empty. AES256 in FIPS mode or when the processor has AES
// instructions, ChaCha20 otherwise.
base::Result<Key> GenerateKey(const internal::crypto::RandomSource& random = {});

}  // namespace ostrel::hsm
