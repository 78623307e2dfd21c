// What the test kit's stand-ins for outside key services compute, on OpenSSL
// directly so that it is independent of the system's own code. Bytes travel
// as std::string. Failures of OpenSSL throw std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::internal::testkit {

using ServiceKey = std::array<uint8_t, 32>;

// AES-256-GCM (aes.h) as one byte string: the 12-byte IV, the ciphertext
// and the tag; and the inverse, nothing when the tag does not verify.
std::string SealGCM(const ServiceKey& key, std::string_view plaintext, std::string_view ad);
std::optional<std::string> OpenGCM(const ServiceKey& key, std::string_view sealed,
                                   std::string_view ad);
std::string HMACSHA256(const ServiceKey& key, std::string_view message);

std::string RandomBytes(size_t n);
std::string Hex(std::span<const uint8_t> b);
inline std::string Hex(std::string_view s) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Standard base64 with padding; FromBase64 refuses anything else.
std::string ToBase64(std::string_view b);
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace ostrel::internal::testkit
