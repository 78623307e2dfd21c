// Hexadecimal text of bytes, for test vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace ostrel::internal::testkit {

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Lower-case digits only.
inline base::Bytes Unhex(std::string_view s) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  base::Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return b;
}

// The bytes of a text, as an owned buffer.
inline base::Bytes BytesOf(std::string_view s) {
  auto b = base::AsBytes(s);
  return {b.begin(), b.end()};
}

}  // namespace ostrel::internal::testkit
