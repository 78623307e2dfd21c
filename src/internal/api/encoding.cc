/*
 * Picks the message encoding from the headers; a Content-Type match decides before Accept is
 * looked at, and JSON is the fallback.
 */
#include "internal/api/encoding.h"

#include <string_view>

namespace ostrel::internal::api {

Encoding negotiateEncoding(const Header& h) {
  namespace http = boost::beast::http;
  constexpr std::string_view kBinary = "application/octet-stream";
  if (auto it = h.find(http::field::content_type); it != h.end() && it->value() == kBinary)
    return EncodingProtobuf;
  auto [first, last] = h.equal_range(http::field::accept);
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    if (v == kBinary || v.starts_with("application/*")) return EncodingProtobuf;
  }
  return EncodingJSON;
}

}  // namespace ostrel::internal::api
