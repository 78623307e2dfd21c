// The operator endpoints of a node: health, metrics, version, the log
// stream, profiling and restart.
#pragma once

#include <memory>
#include <string_view>

#include "internal/api/route.h"

namespace ostrel::kms {

class Server;

// The handler of one operator path; nullptr for any other path.
std::shared_ptr<internal::api::Handler> operatorHandler(Server& s, std::string_view path);

}  // namespace ostrel::kms
