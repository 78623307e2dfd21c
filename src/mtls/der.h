// Package-internal DER: just enough to write a SubjectPublicKeyInfo and to find
// one inside a certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/base64.h"

namespace ostrel::mtls {

inline constexpr uint8_t kDERInteger = 0x02;
inline constexpr uint8_t kDERBitString = 0x03;
inline constexpr uint8_t kDERSequence = 0x30;

// Appends one element: tag, definite length, content.
void appendDER(base::Bytes& out, uint8_t tag, std::span<const uint8_t> content);
// Appends an INTEGER holding the unsigned big-endian number be.
void appendDERUnsigned(base::Bytes& out, std::span<const uint8_t> be);
// Appends a BIT STRING without unused bits.
void appendDERBits(base::Bytes& out, std::span<const uint8_t> bits);

// One element read from the front of a DER buffer.
struct DERElement {
  uint8_t tag;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;  // tag, length and content
};

// Reads the element at the front of in and advances in past it. Refuses
// indefinite and overlong lengths and multi-byte tags.
std::optional<DERElement> readDER(std::span<const uint8_t>& in);

}  // namespace ostrel::mtls
