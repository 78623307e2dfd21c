// A node's logical dump: what its API lists (enclaves, keys with versions and
// times, policies, identities), a MAC of one fixed message per key, its
// latest commit and the membership in its cluster.json.
#pragma once

#include <string>

#include "kms/clustertest/checker.h"
#include "sdk/kms/client.h"

namespace ostrel::kms::clustertest {

// c talks to the node alone; dir is its data directory; commit is the
// node's latest commit as its status gives it.
base::Result<Dump> ReadDump(const sdk::kms::Client& c, const std::string& dir, uint64_t commit);

}  // namespace ostrel::kms::clustertest
