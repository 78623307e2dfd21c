// Package-internal: what the kinds that log in for a bearer token share: the
// login exchange that yields the token, and one crypto exchange under it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hsm/dial.h"
#include "hsm/http_helpers.h"
#include "hsm/json_reply.h"

namespace ostrel::hsm {

// Reads a reply whose status is not 200 into the error that tells why. It
// reads of the body what it needs; the caller drains and closes it.
using errorReader = base::Error (*)(https::Response& res);

// Whether v may stand in a header line: no control character but tab. A
// token taken from a reply could otherwise add lines to the request.
bool validHeaderValue(std::string_view v);

// Sets name to value, or fails with "invalid header field value for %q"
// (the value is never shown).
base::Error setHeader(https::Request& req, std::string name, std::string value);

// The body of a 200 reply, read through the 1,000,000-byte limit and decoded
// as a JSON object; the text read is wiped.
base::Result<json> readReply(https::Response& res);

// The login of a token kind: req sent once, the token read from the text
// field tokenField of the 200 reply. Errors, each logged, name word first:
// "%s: failed to send request: %v" (req unfit to send), "%s: failed to send
// request: %w", "%s: failed to login: %w" around readError's error, "%s:
// failed to read response body: %w", and missing when the token is empty.
// The reply is drained and closed on every way out.
base::Result<std::string> tokenLogin(Client& c, https::Request& req, std::string_view word,
                                     std::string_view tokenField, std::string_view missing,
                                     errorReader readError);

// One crypto exchange ("do"): body POSTed to segments with Content-Type and
// Accept "application/json" and Authorization "Bearer " and token, in this
// order, sent once; decode reads the 200 reply. Errors, none logged:
// "failed to send request: %v" (a token unfit for a header), "failed to send
// request: %w", readError's error for any other status, "failed to read
// response body: %w" around the reading's or decode's error. The body is
// wiped once sent; the reply drained and closed on every way out.
base::Error bearerDo(const base::Context& ctx, Client& c,
                     std::initializer_list<std::string_view> segments, std::string_view token,
                     jsonBody body, errorReader readError,
                     const std::function<base::Error(const json&)>& decode);

}  // namespace ostrel::hsm
