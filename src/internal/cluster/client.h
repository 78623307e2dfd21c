// The peer client: how a node reaches the other nodes of its cluster over
// mutual TLS 1.3.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "internal/cluster/addr.h"
#include "internal/protobuf/rpc.pb.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::metrics {
class Metrics;
}

namespace ostrel::internal::cluster {

// The exchanges with one peer node. Each call is one blocking exchange, sent
// once: a failure (the peer's API error, a transport failure, the context's
// end) is returned at once. Implementations are safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;

  // POST "/v1/rpc/forward": has the leader apply a change.
  virtual base::Error Forward(const base::Context& ctx, const Addr& addr,
                              const pellmor::kms::rpc::ForwardRequest& req) = 0;
  // POST "/v1/rpc/replicate": a new change or a heartbeat to a follower.
  virtual base::Error Replicate(const base::Context& ctx, const Addr& addr,
                                const pellmor::kms::rpc::ReplicateRequest& req) = 0;
  // POST "/v1/rpc/vote": asks a member for its vote.
  virtual base::Error RequestVote(const base::Context& ctx, const Addr& addr,
                                  const pellmor::kms::rpc::VoteRequest& req) = 0;
  // POST "/v1/rpc/restart" with an empty body: the peer restarts.
  virtual base::Error Restart(const base::Context& ctx, const Addr& addr) = 0;
  // GET "/v1/rpc/status": the peer's own status.
  virtual base::Result<varrok::kms::ServerStatusResponse> Status(const base::Context& ctx,
                                                                 const Addr& addr) = 0;
  // PUT "/v1/db": streams size bytes of a database snapshot to a joining
  // node. The caller closes the snapshot after the call.
  virtual base::Error WriteDB(const base::Context& ctx, const Addr& addr, base::Reader& snapshot,
                              int64_t size) = 0;
};

// The options of NewClient.
struct PeerClientConfig {
  // The node's metric families; required, and must outlive the client.
  metrics::Metrics* Metrics = nullptr;
  // Every node key, in the order of the node's HSMs. Per peer the client
  // uses the first key whose handshake passes the peer check.
  std::vector<mtls::PrivateKey> PrivateKeys;
  // The identities a peer server may present: those of all node keys.
  std::vector<mtls::Identity> Peers;
  // The node's effective election timeout; must be positive.
  base::Duration ElectionTimeout{0};
};

// A client over HTTPS with mutual TLS 1.3, one node certificate per key.
base::Result<std::shared_ptr<Client>> NewClient(PeerClientConfig config);

}  // namespace ostrel::internal::cluster
