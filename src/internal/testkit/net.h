// Loopback ports for tests.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::internal::testkit {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released). Another process may take it before the caller binds it: prefer
// listening on port 0 where the code under test allows it. Never the same
// port twice in one process.
uint16_t FreePort();

// "127.0.0.1:port"
std::string LoopbackAddr(uint16_t port);

}  // namespace ostrel::internal::testkit
