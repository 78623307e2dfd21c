// Package-internal: the endpoint texts of the network kinds as URLs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::hsm {

using URL = sdk::kms::internal::https::URL;

// One endpoint text: "https://" in front when it has no "://"; scheme http
// or https; a host; scheme, host and port lower-cased and trailing "/" cut
// from the path. Plain http only to loopback hosts. User information is
// dropped (it is never sent); errors show a password as "xxxxx".
base::Result<URL> parseURL(std::string_view text);

// The distinct endpoints in input order; the first bad one fails the list.
base::Result<std::vector<URL>> parseEndpoints(std::span<const std::string> endpoints);

// Host and port with the scheme's default port: "443" for https, "1080"
// for socks5 and socks5h, "80" otherwise; IPv6 hosts in brackets.
std::string hostPort(const URL& u);

// An endpoint text as the list parser reads it: trimmed of white space,
// "https://" in front when it has no "://".
std::string endpointText(std::string_view text);
// The lower-case scheme of endpointText(text); none when that is no URL.
std::optional<std::string> endpointScheme(std::string_view text);

// text with the password of its user part, if any, shown as "xxxxx".
std::string maskPassword(std::string_view text);

// Whether plain http may go to host (without brackets, lower case):
// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

}  // namespace ostrel::hsm
