#include "hsm/sanitize.h"

#include <cstdint>

namespace ostrel::hsm {
namespace {

constexpr size_t kMaxText = 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of s and its code
// point, or 0: overlong forms, surrogates and values above U+10FFFF are not
// valid.
size_t decodeRune(std::string_view s, uint32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, rune = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, rune = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string thalesSanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t rune = 0;
    const size_t n = decodeRune(text, rune);
    if (n == 0) {
      out.append(kReplacement);
      text.remove_prefix(1);
      continue;
    }
    if (rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F))
      out.push_back(' ');
    else
      out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (out.size() <= kMaxText) return out;
  // out is valid UTF-8 now: back up over continuation bytes to a start.
  size_t cut = kMaxText;
  while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out.append("...");
  return out;
}

}  // namespace ostrel::hsm
