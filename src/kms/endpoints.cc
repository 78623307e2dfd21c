// The endpoints served beside the peer routes. Each is added here as it is
// built.
#include "kms/db_handler.h"
#include "kms/kms_handler.h"
#include "kms/operator_endpoints.h"
#include "kms/routes.h"

namespace ostrel::kms {

std::shared_ptr<internal::api::Handler> endpointHandler(Server& s, std::string_view path) {
  if (path == "/v1/kms") return std::make_shared<kmsHandler>(s);
  if (auto h = operatorHandler(s, path)) return h;
  if (path == "/v1/db") return std::make_shared<dbHandler>(s);
  return nullptr;
}

}  // namespace ostrel::kms
