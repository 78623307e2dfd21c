/*
 * Turns a raw request target into a decoded path and a query string, and formats the Date header.
 * The query is split off before decoding, so an escaped %3F stays in the path. On false the URL
 * may be half filled.
 */
#include "internal/api/target.h"

#include <time.h>

namespace ostrel::internal::api {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseTarget(std::string_view target, URL& url) {
  url = URL{};
  bool absolute = false;
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && scheme < target.find('/')) {
    // Absolute form: the authority is left to the Host header.
    size_t rest = target.find_first_of("/?", scheme + 3);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
    absolute = true;
  }
  std::string_view path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    url.RawQuery = std::string(target.substr(q + 1));
  }
  url.Path.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      url.Path.push_back(path[i]);
      continue;
    }
    // For %4 at the end, i + 2 equals the size and the target is refused.
    if (i + 2 >= path.size()) return false;
    int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    url.Path.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  if (absolute && url.Path.empty()) url.Path = "/";
  return true;
}

const std::string& httpDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  // The returned reference belongs to the calling thread, and a later call there may change its
  // text.
  if (now != last || text.empty()) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace ostrel::internal::api
