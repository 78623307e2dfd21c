// The test process's own network: a fresh network namespace with loopback up,
// so that the ports and firewall rules of one test run meet no other.
#pragma once

#include "base/error.h"

namespace ostrel::kms::clustertest {

// Moves the calling thread (and every thread and child it makes afterwards)
// into a new network namespace and brings its loopback interface up. Needs
// root (CAP_SYS_ADMIN); call it on the main thread before any other thread
// exists. Safe to call again: later calls return the first call's result.
base::Error EnterPrivateNetwork();

}  // namespace ostrel::kms::clustertest
