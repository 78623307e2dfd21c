#include "kms/query.h"

#include <boost/url/parse_query.hpp>

namespace ostrel::kms {

std::optional<std::string> queryValue(std::string_view raw, std::string_view name) {
  auto params = boost::urls::parse_query(raw);
  if (!params) return std::nullopt;
  // "+" is a blank in forms; parse_query leaves it as it is.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto p : *params) {
    std::string key = p.key.decode(opts);
    if (key != name) continue;
    if (!p.has_value) return std::string();
    return p.value.decode(opts);
  }
  return std::nullopt;
}

}  // namespace ostrel::kms
