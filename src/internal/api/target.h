// Package-internal: the request target and the Date header line.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/http.h"

namespace ostrel::internal::api {

// Splits a request target (origin form, absolute form or "*") into the
// percent-decoded path and the raw query; false for a malformed escape or a
// path that decodes to a NUL byte.
bool parseTarget(std::string_view target, URL& url);

// The current time as a "Date" header value ("Mon, 02 Jan 2006 15:04:05
// GMT"), computed at most once a second per thread.
const std::string& httpDate();

}  // namespace ostrel::internal::api
