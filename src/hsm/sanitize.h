// Package-internal: cleaning the texts that a service sends back before they
// go into an error, and so into a log line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::hsm {

// The cleaning rule of every kind: each control character (U+0000 to U+001F,
// U+007F to U+009F) becomes a space and each byte that is not valid UTF-8
// becomes U+FFFD; a result above 1024 bytes is cut to at most 1024 bytes at a
// character boundary and "..." is appended.
std::string thalesSanitize(std::string_view text);

}  // namespace ostrel::hsm
