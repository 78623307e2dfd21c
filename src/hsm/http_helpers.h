// Package-internal: what every vendor kind does with the replies of its
// service and the bodies it sends.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "base/error.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::hsm {

// At most limit bytes of the body; more is not an error, it is not read.
base::Result<std::string> readBody(sdk::kms::internal::https::Response& res, size_t limit);

// Reads and drops up to 1,000,000 bytes of the body, so that the connection
// can be reused, then closes the body.
void drainAndClose(sdk::kms::internal::https::Response& res);

// Drains and closes a reply's body when it goes, on every way out.
struct closeBody {
  sdk::kms::internal::https::Response& res;
  ~closeBody() { drainAndClose(res); }
};

// "code reason", as in "404 Not Found".
std::string statusText(const sdk::kms::internal::https::Response& res);

// A request body: fields in the order they were set.
using jsonBody = nlohmann::ordered_json;

// Bytes as padded standard base64, as the services' JSON carries them.
std::string base64(std::span<const uint8_t> b);

}  // namespace ostrel::hsm
