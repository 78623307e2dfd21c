// The query parameters of a request target, decoded as forms send them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kms {

// The first value of the parameter name in the raw query ("a=1&b"), "" for a
// parameter without "="; nullopt when it is absent or the query does not parse.
std::optional<std::string> queryValue(std::string_view raw, std::string_view name);

}  // namespace ostrel::kms
