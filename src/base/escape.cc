#include "base/escape.h"

#include "base/gofmt.h"

namespace ostrel::base {

std::string Escape(std::string_view s) {
  const std::string q = Quote(s);
  std::string out;
  out.reserve(q.size());
  // Quote escapes only '"' beyond what is wanted here: undo that one.
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && q[i + 1] == '"') continue;
    out += q[i];
    if (q[i] == '\\') out += q[++i];
  }
  return out;
}

std::string EscapeShort(std::string_view s, size_t max) {
  if (s.size() <= max) return Escape(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return Escape(s.substr(0, n)) + "...";
}

}  // namespace ostrel::base
