// The endpoints served beside the peer routes. Each is added here as it is
// built.
#include "kms/routes.h"

namespace ostrel::kms {

std::shared_ptr<internal::api::Handler> endpointHandler(Server&, std::string_view) {
  return nullptr;
}

}  // namespace ostrel::kms
