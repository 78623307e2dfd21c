// Outside command-line tools that tests run against the system's own code.
#pragma once

#include <string>

namespace ostrel::internal::testkit {

// The openssl 3.5 command of the bootstrap's cache, prefixed with the
// library path it needs; "" when there is none.
std::string OpenSSLCommand();

}  // namespace ostrel::internal::testkit
