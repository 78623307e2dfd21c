// Processes under uids of their own: the firewall tells nodes (and the test's
// client threads) apart by the uid that owns a socket.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace ostrel::kms::clustertest {

// The first uid given to nodes; node i runs as kFirstNodeUID + i.
inline constexpr uid_t kFirstNodeUID = 41000;
// The uid of the test's client threads (see AsClient).
inline constexpr uid_t kClientUID = 40999;

// A copy of the executable at exe (or a hard link) in dir, runnable by every
// uid; dir and its parents are opened for traversal.
base::Result<std::string> ReachableCopy(const std::string& exe, const std::string& dir);

// Lets every uid reach path: traversal for directories up to the root of the
// scratch area, reading for files.
base::Error OpenForAll(const std::string& path);

// Makes the sockets that the calling thread creates from now on belong to
// kClientUID, so that firewall rules for that uid cut the test's client
// traffic and not its status polls. Per thread (the file-system uid);
// the thread stays root for everything else it may do.
void AsClient();

}  // namespace ostrel::kms::clustertest
