// "/version": what build a node runs, for anyone.
#pragma once

#include "internal/api/route.h"

namespace ostrel::kms {

void versionHandler(internal::api::Request& req);

}  // namespace ostrel::kms
