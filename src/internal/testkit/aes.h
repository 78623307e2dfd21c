// AES-256 as the stand-ins of outside key services apply it, straight on
// OpenSSL's EVP interface. Failures throw std::runtime_error.
#pragma once

#include <optional>
#include <span>

#include "base/base64.h"

namespace ostrel::internal::testkit {

struct GCMSealed {
  base::Bytes Ciphertext, IV, Tag;
};

// Under a fresh 12-byte IV, with a 16-byte tag.
GCMSealed AESGCMSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                     std::span<const uint8_t> ad);
// None when the tag does not verify.
std::optional<base::Bytes> AESGCMOpen(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      std::span<const uint8_t> ciphertext,
                                      std::span<const uint8_t> tag, std::span<const uint8_t> ad);
// CBC and ECB without padding: plaintext is whole blocks.
base::Bytes AESCBCNoPad(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                        std::span<const uint8_t> plaintext);
base::Bytes AESECBNoPad(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);

}  // namespace ostrel::internal::testkit
