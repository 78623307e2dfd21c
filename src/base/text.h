// Case and white space of plain text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// s with its letters in lower case (the C locale's, so ASCII only).
std::string Lower(std::string_view s);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace ostrel::base
