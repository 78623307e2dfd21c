// The route table of a node.
#pragma once

#include <memory>
#include <string_view>

#include "internal/api/route.h"
#include "kms/mux.h"

namespace ostrel::kms {

class Server;

// Registers every path of a node on mux, in the table's order: "/version",
// the debug, health and command routes, "/v1/db", then the peer routes.
void registerRoutes(ServeMux& mux, Server& s);

// The handler of a path that another part of the package serves (see
// endpoints.cc); nullptr while that endpoint is not built, which answers 501.
std::shared_ptr<internal::api::Handler> endpointHandler(Server& s, std::string_view path);

}  // namespace ostrel::kms
