/*
 * Reads, drains and describes HTTP replies in bounded steps, and encodes bytes for request bodies.
 * The body is a stream that readBody consumes but leaves open; drainAndClose, which closeBody runs
 * at scope end, drops what is left and closes it.
 */
#include "hsm/http_helpers.h"

#include <boost/beast/http/status.hpp>

#include "base/base64.h"

namespace ostrel::hsm {

base::Result<std::string> readBody(sdk::kms::internal::https::Response& res, size_t limit) {
  std::string out;
  uint8_t buf[16384];
  while (out.size() < limit) {
    // Capping each read keeps out within limit: with limit 20000, a full first read of 16384
    // leaves 3616 to ask for.
    size_t want = std::min(sizeof buf, limit - out.size());
    base::Result<size_t> n = res.Body->Read(std::span<uint8_t>(buf, want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

void drainAndClose(sdk::kms::internal::https::Response& res) {
  if (!res.Body) return;
  uint8_t buf[16384];
  for (size_t left = 1'000'000; left > 0;) {
    base::Result<size_t> n = res.Body->Read(std::span<uint8_t>(buf, std::min(sizeof buf, left)));
    // A read error ends the draining quietly, as the end of the body does; the close still
    // follows.
    if (!n || *n == 0) break;
    left -= *n;
  }
  res.Body->Close();
}

std::string statusText(const sdk::kms::internal::https::Response& res) {
  std::string reason = res.Reason;
  if (reason.empty())
    reason = std::string(boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(res.StatusCode)));
  return std::to_string(res.StatusCode) + " " + reason;
}

std::string base64(std::span<const uint8_t> b) { return base::EncodeBase64(b); }

}  // namespace ostrel::hsm
