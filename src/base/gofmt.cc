/*
 * Turns text, byte lists and durations into the strings that messages show, and parses durations
 * back. Quoting, counting and padding step through text with DecodeRune, one code point or one
 * invalid byte at a time, so they agree on what a character is. Quote and QuoteRune share
 * appendQuoted for the escapes. Formatting and parsing treat a duration as a sign and an unsigned
 * magnitude, because the most negative value has no positive counterpart in int64_t.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace ostrel::base {

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the comparison with 0x80
  // below depends on it.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r, min;
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // this length. For C3 A9, n is 2 and r starts at 3, then becomes 3 << 6 | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {-1, 1};
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Failures report length 1,
  // not n, so that a caller resumes at the very next byte and skips no valid character.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

namespace {

std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) { return DecodeRune(s, i); }

// Code points above U+009F that are not graphic: spaces other than U+0020,
// line and paragraph separators, format characters (bidi controls among
// them), private use and noncharacters. Unassigned code points are not listed.
constexpr std::pair<int32_t, int32_t> kNotPrintable[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0x4FFFE, 0x4FFFF},  {0x5FFFE, 0x5FFFF}, {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF},
    {0x8FFFE, 0x8FFFF},  {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF}, {0xBFFFE, 0xBFFFF},
    {0xCFFFE, 0xCFFFF},  {0xDFFFE, 0xDFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xEFFFE, 0x10FFFF},
};

bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r < 0xA0) return true;
  // The table must stay sorted and free of overlaps: the last range starting at or below r is then
  // the sole candidate. For 0x2010 that is 0x2000 to 0x200F, which ends before it, so 0x2010 is
  // printable.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](int32_t v, const auto& range) { return v < range.first; });
  return it == std::begin(kNotPrintable) || r > std::prev(it)->second;
}

}  // namespace

namespace {

// Appends code point r (whose UTF-8 form is raw) escaped for a text quoted with q.
void appendQuoted(std::string& out, int32_t r, std::string_view raw, char q) {
  static constexpr char hex[] = "0123456789abcdef";
  // q is the surrounding quote, so the other kind passes unescaped: an apostrophe stays bare in
  // Quote but gets a backslash in QuoteRune.
  if (r == q || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (printable(r)) {
    out.append(raw);
  } else if (r < 0x80) {
    out += "\\x";
    out += hex[r >> 4];
    out += hex[r & 15];
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

// QuoteRune replaces surrogates and values past U+10FFFF before calling this, so four bytes are
// the longest form. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    appendQuoted(out, r, s.substr(i, n), '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string raw;
  appendRune(raw, r);
  std::string out = "'";
  appendQuoted(out, static_cast<int32_t>(r), raw, '\'');
  out += '\'';
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // The decoded length is at least 1 even for an invalid byte, so the loop ends.
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = RuneCount(s); n < width; ++n) out += ' ';
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  // Comparing first keeps the unsigned difference from wrapping when s is already wider.
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

std::string FormatBytes(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  out += ']';
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed.
std::string fracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating keeps the minimum in range: -2^63 becomes 2^63 - 1, and the 1 is
  // added back unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fracString(u, 3) + "µs";
    else out = fracString(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = std::to_string(s);
    if (frac) sec = fracString(s * 1000000000ULL + frac, 9);
    // Once hours are shown, zero minutes are too: 3600 seconds give 1h0m0s.
    if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
    else if (m) out = std::to_string(m) + "m" + sec + "s";
    else out = sec + "s";
  }
  return neg ? "-" + out : out;
}

// Sums number-unit pairs, in whatever order and with repeats; the one sign in front applies to the
// whole sum.
Result<Duration> ParseDuration(std::string_view in) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(in))); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already stripped, so -0 passes
  // too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One more than the largest positive duration. The loop admits it because a negative input may
  // need it; the check after the loop refuses it for the others.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min|
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false, overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i, digits = true) {
      if (overflow) continue;
      const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kLimit - digit) / 10) overflow = true;
      else whole = whole * 10 + digit;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i, digits = true) {
        // scale stops at 10^18, which keeps both it and frac within uint64_t.
        if (scale > kLimit / 10) continue;  // digits past precision are dropped
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // Digits on one side of the point are enough: .5s and 1.s pass, a lone point does not.
    if (!digits) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mul = 1000;
    else if (unit == "ms") mul = 1000000;
    else if (unit == "s") mul = 1000000000;
    else if (unit == "m") mul = 60000000000;
    else if (unit == "h") mul = 3600000000000;
    else if (unit.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(in)));
    else return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(in)));
    // Dividing the limit instead of multiplying first keeps the product below from wrapping.
    if (whole > kLimit / mul) return invalid();
    uint64_t v = whole * mul;
    // For 1.5h, frac is 5 and scale 10: 5 * 3600000000000 / 10 adds 1800000000000 ns to the whole
    // hour. Parts of a nanosecond are cut off.
    if (frac) v += static_cast<uint64_t>(static_cast<long double>(frac) * mul / scale);
    if (v > kLimit || total > kLimit - v) return invalid();
    total += v;
  }
  if (!neg && total == kLimit) return invalid();
  // Negating in unsigned arithmetic also works for 2^63, which becomes the minimum.
  return Duration(neg ? static_cast<int64_t>(~total + 1) : static_cast<int64_t>(total));
}

Duration DurationFromSeconds(double seconds) {
  long double ns = static_cast<long double>(seconds) * 1e9L;
  // NaN compares false with both bounds, so it has to be caught before the cast. Casting an
  // out-of-range value would be undefined, hence the clamping.
  if (std::isnan(seconds)) return Duration(0);
  if (ns >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (ns <= static_cast<long double>(std::numeric_limits<int64_t>::min())) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace ostrel::base
