/*
 * Appends numbers and escaped text to a caller's string, and checks strings for UTF-8 and for the
 * metric and label name grammars. The Append functions write only at the end of out, so a line can
 * be built piece by piece. Escaping does not check the encoding and the checks change nothing, so
 * a caller that needs both must call both.
 */
#include "internal/metrics/text.h"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::internal::metrics {

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void AppendNumber(std::string& out, uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void AppendBound(std::string& out, double v) {
  size_t start = out.size();
  AppendNumber(out, v);
  // Searching from start ignores dots already in out. 1 is written "1" and becomes "1.0", while
  // 0.5 and 1e+21 stay as they are; the finite test keeps "+Inf" from getting a suffix.
  if (std::isfinite(v) && out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    size_t n;
    uint32_t cp;
    // 0xC0 and 0xC1 could only begin overlong forms, so with them excluded two-byte sequences need
    // no minimum check below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so one cut off by the end fails here, before p[i] could read
    // past it.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

namespace {

bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

}  // namespace

bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (!nameChar(s[i], i == 0, true)) return false;
  return true;
}

bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (!nameChar(s[i], i == 0, false)) return false;
  return true;
}

}  // namespace ostrel::internal::metrics
