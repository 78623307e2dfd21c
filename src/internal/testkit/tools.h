// Outside command-line tools that tests run against the system's own code.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrel::internal::testkit {

// The openssl 3.5 command of the bootstrap's cache, prefixed with the
// library path it needs; "" when there is none.
std::string OpenSSLCommand();

// Runs a shell command line: its exit status (-1 when it could not start or
// did not exit) and, into out when given, its standard output.
int RunCommand(const std::string& line, std::string* out = nullptr);

// The bytes as printf's three-digit octal escapes, to pipe them into a tool.
std::string PrintfEscaped(std::span<const uint8_t> b);

}  // namespace ostrel::internal::testkit
