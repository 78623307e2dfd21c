/*
 * Converts bytes to base64 text and back for two alphabets that differ only in their last two
 * characters. One helper encodes, given an alphabet and whether to pad; another decodes through a
 * reverse table built at compile time. The padded decoder strips the '=' itself first, so the
 * shared one treats that character as illegal.
 */
#include "base/base64.h"

#include <array>

namespace ostrel::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value, or to -1 outside the alphabet. The unsigned cast keeps
// bytes from 0x80 up from becoming negative indexes.
constexpr std::array<int8_t, 256> reverse(const char* alpha) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kURLRev = reverse(kURL);

std::string encode(std::span<const uint8_t> in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = in[i] << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error corrupt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

// Decodes unpadded groups; strict requires zero spare bits.
Result<Bytes> decode(std::string_view in, const std::array<int8_t, 256>& rev, bool strict) {
  Bytes out;
  out.reserve(Base64URLDecodedLen(in.size()));
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int8_t v = rev[static_cast<uint8_t>(in[i])];
    if (v < 0) return Fail(corrupt(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so after the loop acc holds just the spare ones. Two
      // characters give 12 bits: one byte goes out, 4 bits stay.
      acc &= (1u << bits) - 1;
    }
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Fail(corrupt(in.size() - 1));
  if (strict && acc != 0) return Fail(corrupt(in.size() - 1));
  return out;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data) { return encode(data, kStd, true); }
std::string EncodeBase64URL(std::span<const uint8_t> data) { return encode(data, kURL, false); }

Result<Bytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(corrupt(text.size() - text.size() % 4));
  size_t n = text.size();
  size_t pad = 0;
  // Strips two at most; a third '=' stays in the body and is rejected below. "a===" leaves "a="
  // and fails at offset 1.
  while (pad < 2 && n > 0 && text[n - 1] == '=') {
    --n;
    ++pad;
  }
  std::string_view body = text.substr(0, n);
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] == '=') return Fail(corrupt(i));
  if (pad && (body.size() % 4) + pad != 4) return Fail(corrupt(n));
  return decode(body, kStdRev, true);
}

Result<Bytes> DecodeBase64URL(std::string_view text) { return decode(text, kURLRev, false); }

}  // namespace ostrel::base
