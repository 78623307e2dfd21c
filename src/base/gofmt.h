// Text forms that the system's messages share: quoting, byte lists, durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::base {

using Duration = std::chrono::nanoseconds;

// A double-quoted, escaped text: printable UTF-8 stays as it is; quotes,
// backslashes, control bytes and invalid UTF-8 are escaped (\n, \t, \x00,
// \u2028, ...).
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence at s[i] (i < s.size()): the code point and its
// length, or (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

// A single-quoted character with the same escapes ('x', '\'', '\n'); an
// invalid code point is shown as U+FFFD.
std::string QuoteRune(char32_t r);

// The number of UTF-8 characters in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// s padded with blanks to width characters (not bytes): on the right for
// left-aligned columns, on the left for right-aligned ones. Longer texts stay.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// Byte values in decimal inside square brackets: "[0 205 0 0 0 9]".
std::string FormatBytes(std::span<const uint8_t> b);
inline std::string FormatBytes(std::string_view s) {
  return FormatBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A duration as "1h30m0s", "1.5s", "2ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m", "1µs" (also "us"). Units: ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// Saturating conversion of seconds (a float) to a Duration.
Duration DurationFromSeconds(double seconds);

}  // namespace ostrel::base
