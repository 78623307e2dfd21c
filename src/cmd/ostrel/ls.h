// The node table of the ls command.
#pragma once

#include <string>

#include "sdk/kms/status_responses.h"

namespace ostrel::cmd {

// Up and down nodes in one ID order, with a header line.
std::string nodeTable(const sdk::kms::ClusterStatusResponse& status);

}  // namespace ostrel::cmd
