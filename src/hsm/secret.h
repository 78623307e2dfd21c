// Package-internal: fixed-size key material on the stack.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::hsm {

// N bytes, cleansed when they go. No copies: material stays in one place.
template <size_t N>
struct secretBytes {
  std::array<uint8_t, N> bytes{};

  secretBytes() = default;
  secretBytes(const secretBytes&) = delete;
  secretBytes& operator=(const secretBytes&) = delete;
  ~secretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace ostrel::hsm
