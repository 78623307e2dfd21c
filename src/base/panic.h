// Ending the process on a broken invariant that no input can reach.
#pragma once

#include <string_view>

namespace ostrel::base {

// Writes "panic: " and the message to standard error and aborts. The message
// must not hold secrets.
[[noreturn]] void Panic(std::string_view message);

}  // namespace ostrel::base
