/*
 * Writes and reads tag-length-value elements. The integer and bit string writers prepare their
 * content and leave the framing to appendDER; readDER takes one element at a time, so nested
 * structures are walked by calling it again on the content.
 */
#include "mtls/der.h"

namespace ostrel::mtls {

void appendDER(base::Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Long form: a count byte, then the length in big-endian order. A length of 300 becomes 82 01
    // 2C.
    int bytes = 0;
    for (size_t v = n; v; v >>= 8) ++bytes;
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
}

void appendDERUnsigned(base::Bytes& out, std::span<const uint8_t> be) {
  while (be.size() > 1 && be[0] == 0) be = be.subspan(1);
  base::Bytes content;
  content.reserve(be.size() + 1);
  // INTEGER is signed, so 0x80 alone would read as negative and is written as 00 80. Empty input
  // becomes a single 0.
  if (be.empty() || be[0] & 0x80) content.push_back(0);
  content.insert(content.end(), be.begin(), be.end());
  appendDER(out, kDERInteger, content);
}

void appendDERBits(base::Bytes& out, std::span<const uint8_t> bits) {
  base::Bytes content;
  content.reserve(bits.size() + 1);
  // The first content byte counts the unused bits at the end.
  content.push_back(0);
  content.insert(content.end(), bits.begin(), bits.end());
  appendDER(out, kDERBitString, content);
}

std::optional<DERElement> readDER(std::span<const uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | in[2 + i];
    header += bytes;
  }
  // Compared with what is left after the header, so the sum can't overflow; on failure the
  // caller's span stays where it was.
  if (len > in.size() - header) return std::nullopt;
  DERElement e{tag, in.subspan(header, len), in.subspan(0, header + len)};
  in = in.subspan(header + len);
  return e;
}

}  // namespace ostrel::mtls
