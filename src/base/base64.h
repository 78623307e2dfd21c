// Base64 codecs. Decoding errors name the offending byte offset and never echo
// the input: inputs are often secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard alphabet with padding (RFC 4648 section 4).
std::string EncodeBase64(std::span<const uint8_t> data);
// Padding required; the spare bits of the last character must be zero.
Result<Bytes> DecodeBase64(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string EncodeBase64URL(std::span<const uint8_t> data);
// No padding allowed; the spare low bits of the last character are ignored.
Result<Bytes> DecodeBase64URL(std::string_view text);
// Decoded length of n unpadded characters: 3*(n/4) + (6*(n%4))/8.
constexpr size_t Base64URLDecodedLen(size_t n) { return 3 * (n / 4) + (6 * (n % 4)) / 8; }

}  // namespace ostrel::base
