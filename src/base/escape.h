// Text from outside shown in a message or log line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// s with control characters, other non-printing characters, backslashes and
// invalid UTF-8 escaped as in Quote (\n, \x1b, \u2028, \\), without the
// surrounding quotes; quote characters stay as they are. What a client put
// into a name or path can then neither break a log line nor drive a terminal.
std::string Escape(std::string_view s);

// Escape of at most the first max bytes of s (never splitting a character),
// followed by "..." when s was longer: for a name that may be huge, shown in a
// reply that must stay readable.
std::string EscapeShort(std::string_view s, size_t max = 128);

}  // namespace ostrel::base
