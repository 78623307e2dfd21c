/*
 * Turns byte counts into text and caps how much a reader may yield. FormatSize picks a unit table
 * by format character, takes the largest unit not above the magnitude, and prints quotient and
 * remainder separately so that whole multiples stay exact.
 */
#include "mem/size.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace ostrel::mem {
namespace {

struct Unit {
  uint64_t size;
  std::string_view upper, lower;
};

constexpr Unit kBinary[] = {
    {1ULL << 50, "PiB", "pib"}, {1ULL << 40, "TiB", "tib"}, {1ULL << 30, "GiB", "gib"},
    {1ULL << 20, "MiB", "mib"}, {1ULL << 10, "KiB", "kib"}, {1, "B", "b"},
};
constexpr Unit kDecimal[] = {
    {1000000000000000ULL, "PB", "pb"}, {1000000000000ULL, "TB", "tb"}, {1000000000ULL, "GB", "gb"},
    {1000000ULL, "MB", "mb"},          {1000ULL, "KB", "kb"},          {1, "B", "b"},
};

// Digits after the point of the shortest decimal that reads back as f, for a
// positive f below 1.
int shortestFractionDigits(double f) {
  std::string s = fmt::format("{}", f);
  size_t e = s.find('e');
  int exp = 0;
  std::string_view mant = s;
  if (e != std::string::npos) {
    // A small f prints with an exponent, which shifts the point: 2^-20 is 9.5367431640625e-07, so
    // 13 digits minus -7 gives 20.
    exp = std::stoi(s.substr(e + 1));
    mant = std::string_view(s).substr(0, e);
  }
  size_t dot = mant.find('.');
  int frac = dot == std::string_view::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
  return std::max(0, frac - exp);
}

}  // namespace

std::string FormatSize(Size size, char format, int precision) {
  const Unit* units;
  bool lower;
  switch (format) {
    case 'B':
      units = kBinary, lower = false;
      break;
    case 'b':
      units = kBinary, lower = true;
      break;
    case 'D':
      units = kDecimal, lower = false;
      break;
    case 'd':
      units = kDecimal, lower = true;
      break;
    default:
      return std::string("%") + format;
  }
  if (size == 0) return lower ? "0b" : "0B";

  bool neg = size < 0;
  // Negated as unsigned, since INT64_MIN has no positive int64_t counterpart; its magnitude comes
  // out as 2^63, or 8192 PiB. Zero has already returned, so the search below stops at the 1-byte
  // unit at the latest.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(size) : static_cast<uint64_t>(size);
  const Unit* u = units;
  while (mag < u->size) ++u;
  std::string_view name = lower ? u->lower : u->upper;
  uint64_t q = mag / u->size, r = mag % u->size;

  std::string out = neg ? "-" : "";
  if (r == 0) {
    out += fmt::format("{}", q);
    if (precision > 0) out += "." + std::string(static_cast<size_t>(precision), '0');
  } else {
    // 1536 in binary units has q = 1 and r = 512, so frac is 0.5 and a negative precision yields
    // "1.5".
    double frac = static_cast<double>(r) / static_cast<double>(u->size);
    int digits = precision < 0 ? shortestFractionDigits(frac) : precision;
    out += fmt::format("{:.{}f}", static_cast<double>(q) + frac, digits);
  }
  out += name;
  return out;
}

base::Result<size_t> LimitedReader::Read(std::span<uint8_t> buf) {
  // A negative limit counts as used up, and the source isn't touched.
  if (left_ <= 0 || buf.empty()) return 0;
  if (static_cast<uint64_t>(left_) < buf.size()) buf = buf.first(static_cast<size_t>(left_));
  auto n = r_.Read(buf);
  // Charges what arrived, not what was asked for, so short reads don't eat into the limit.
  if (n) left_ -= static_cast<Size>(*n);
  return n;
}

}  // namespace ostrel::mem
