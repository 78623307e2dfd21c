// HMAC keys: the 256-bit keys behind the MAC operation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "internal/crypto/random.h"
#include "key/types.h"

namespace pellmor::kms {
class HMACKey;
}

namespace ostrel::key {

// A 32-byte key and its hash. The default value is unset. A plain value, safe
// to share between threads for reading; the key bytes are cleansed when a
// value is destroyed or overwritten; there is no printer.
class HMACKey {
 public:
  HMACKey() = default;
  HMACKey(const HMACKey& other) = default;
  HMACKey& operator=(const HMACKey& other);
  ~HMACKey();

  // The HMAC-SHA-256 of message under the key. Stops the process for an unset
  // key or an unknown hash.
  std::array<uint8_t, 32> Sum(std::span<const uint8_t> message) const;

  // The stored message: Key and Hash. Fails for an unset or unknown hash.
  base::Error MarshalPB(pellmor::kms::HMACKey& msg) const;
  // Reads the stored message (an absent one has no key bytes). On error the key is unchanged.
  base::Error UnmarshalPB(const pellmor::kms::HMACKey& msg);

  // The binary encoding of the stored message, and back.
  base::Result<base::Bytes> MarshalBinary() const;
  base::Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  friend base::Result<HMACKey> NewHMACKey(Hash, std::span<const uint8_t>);

  std::array<uint8_t, 32> key_{};
  Hash hash_{};
};

// A key of the hash from a copy of bytes, which must be 32. The hash is not
// checked: callers pass 1.
base::Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes);

// A key of 32 bytes read from random, or from the platform's secure source
// when random is empty; then NewHMACKey.
base::Result<HMACKey> GenerateHMACKey(Hash hash, const internal::crypto::RandomSource& random = {});

}  // namespace ostrel::key
