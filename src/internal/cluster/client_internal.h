// Package-internal parts of the peer client, for its tests.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <unordered_set>

#include "internal/cluster/client.h"

namespace ostrel::internal::cluster {

// How many peer checks ran after full and after resumed handshakes.
struct peerChecks {
  std::atomic<int> full{0};
  std::atomic<int> resumed{0};
};

// The check run after every handshake: the server's leaf certificate must
// carry one of the peer identities.
base::Error checkPeer(SSL* ssl, const std::unordered_set<mtls::Identity>& peers,
                      peerChecks* checks);

// NewClient, counting peer checks into checks (may be null).
base::Result<std::shared_ptr<Client>> newClient(PeerClientConfig config,
                                                std::shared_ptr<peerChecks> checks);

}  // namespace ostrel::internal::cluster
