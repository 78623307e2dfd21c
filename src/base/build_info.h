// What the build recorded about the sources and the toolchain of this binary.
#pragma once

#include <string_view>

namespace ostrel::base {

struct BuildInfo {
  std::string_view version;      // the project version, "0.1.0"
  std::string_view revision;     // the commit hash, or empty outside a checkout
  std::string_view commitTime;   // the commit's time, RFC 3339 UTC, or empty
  bool modified;                 // the tree had uncommitted changes
  std::string_view compiler;     // "GCC 12.2.0"
  std::string_view runtime;      // the C++ runtime and OpenSSL the build used
};

// Linked into every binary from a file generated at build time.
const BuildInfo& Build();

}  // namespace ostrel::base
