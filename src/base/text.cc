/*
 * Lower-cases a copy byte by byte, while trimming only narrows the caller's view, so the trimmed
 * result lives no longer than the caller's text.
 */
#include "base/text.h"

#include <cctype>

namespace ostrel::base {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7f from reaching tolower as negative values, which is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace ostrel::base
