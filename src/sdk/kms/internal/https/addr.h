// Package-internal: host and port of an address.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::sdk::kms::internal::https {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port", "[v6]:port", "host" or "[v6]" (the default port then).
base::Result<HostPort> splitHostPort(std::string_view addr, std::string_view defaultPort);

// Whether host is an IP address literal (without brackets).
bool isIPLiteral(const std::string& host);

}  // namespace ostrel::sdk::kms::internal::https
