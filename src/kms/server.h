// The running cluster node: its lifecycle, the events it tells the launcher
// about, its status, and the choice of TLS configuration per connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/rw_mutex.h"
#include "base/ticker.h"
#include "hsm/hsm.h"
#include "internal/api/server.h"
#include "internal/api/tls_config.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/state.h"
#include "internal/metrics/metrics.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {

// An event delivered to the callbacks registered for it.
using Signal = uint32_t;
inline constexpr Signal SignalStarted = 0;      // set-up finished
inline constexpr Signal SignalRestart = 1;      // a restart was asked for
inline constexpr Signal SignalNodeAdded = 3;    // a membership change added a node
inline constexpr Signal SignalNodeRemoved = 4;  // ... or removed one

// A node address: the cluster's, with the network it is reached on.
class Addr {
 public:
  Addr() = default;
  explicit Addr(internal::cluster::Addr a) : a_(std::move(a)) {}
  std::string_view Network() const { return "tcp"; }
  std::string String() const { return a_.String(); }
  const internal::cluster::Addr& Cluster() const { return a_; }
  bool empty() const { return a_.Host().empty() && a_.Port().empty(); }

 private:
  internal::cluster::Addr a_;
};

// "host:port", optionally after "https://", as the cluster parses it.
base::Result<Addr> ParseAddr(std::string_view text);

// The snapshot that the launcher prints as its banner. Holds the derived
// administrator key: deliberately without a printer.
struct State {
  kms::Addr Addr;
  int64_t ID = -1;
  mtls::Identity Admin;
  std::optional<mtls::PrivateKey> APIKey;
  std::shared_ptr<hsm::HSM> HSM;
  int64_t LeaderID = -1;
  std::string Role;
  uint64_t Commit = 0;
  std::map<int64_t, kms::Addr> Cluster;
  base::Duration HeartbeatInterval{0};
  base::Duration ElectionTimeout{0};
  std::string ClusterID;
};

// The effective timers: heartbeat 500 ms and election 1.5 s when not
// positive, the election at least two heartbeats, plus a random delay below
// half a heartbeat.
std::pair<base::Duration, base::Duration> configureTimeouts(base::Duration heartbeat,
                                                            base::Duration election);

// Prepares a node directory (made with its parents, mode 0755) and its
// cluster definition file.
base::Error Init(const std::string& dir, const std::string& host, const std::string& port);

// The TLS context kinds whose connections are capped apart.
inline constexpr int kUserConns = 0;
inline constexpr int kPeerConns = 1;

// A node. The public fields are set before Start and not changed afterwards.
// Thread-safe: Close, Register, State and the package's handlers may run
// from any thread while Start serves.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  kms::Addr Addr;    // this node's address as its peers know it; required
  std::string Path;  // the data directory; required
  // The administrator; zero: the key an HSM derives without context.
  mtls::Identity Admin;
  std::vector<std::shared_ptr<hsm::HSM>> HSMs;  // at least one
  // What clients are served; it must provide a server certificate.
  std::optional<internal::api::TLSConfig> TLS;
  base::Duration HeartbeatInterval{0};  // not positive: 500 ms; else at least 10 ms
  base::Duration ElectionTimeout{0};    // not positive: 1.5 s
  int64_t MinWriteQuorum = 0;
  base::Duration ShutdownTimeout{0};  // 0: 1 s; negative: no limit
  // The most client and peer connections at once, counted from the client
  // hello: so that clients cannot crowd out heartbeats.
  size_t MaxUserConns = 4096;
  size_t MaxPeerConns = 256;

  // Listens on TCP at address and runs Start on it.
  base::Error ListenAndStart(const base::Context& ctx, std::string_view address);
  // Sets the node up and serves on listener until the node is closed: when
  // ctx ends, when the consensus loop ends, or on Close. Returns once the
  // shutdown is done. The listener's io_context must outlive the call.
  base::Error Start(const base::Context& ctx, boost::asio::ip::tcp::acceptor listener);
  // Shuts the node down; no error for a node that is not started.
  base::Error Close();

  // Adds a callback for a signal (values above 4 are ignored). Callbacks
  // survive Close and a later Start.
  void Register(Signal s, std::function<void()> callback);
  // The restart of this node that "/v1/rpc/restart" asks for; none: 501.
  void SetRestart(std::function<base::Error()> restart);

  // The banner snapshot; meaningful after SignalStarted.
  kms::State State() const;

  // For the handlers of this package.
  base::Result<varrok::kms::ServerStatusResponse> status() const;
  void notify(Signal s);
  bool isPeer(const mtls::Identity& id) const { return peers_.contains(id); }
  bool isAdmin(const mtls::Identity& id) const { return !id.IsZero() && id == admin_; }
  internal::cluster::State& clusterState() const { return *state_; }
  internal::metrics::Metrics& metrics() const { return *metrics_; }
  std::function<base::Error()> restart() const;
  // Whether a restart hook or a SignalRestart callback is registered.
  bool canRestart() const;
  // Runs the hook and the SignalRestart callbacks, each on a task of its
  // own, not through the signal queue; false when there is none.
  bool restartSoon();

 private:
  struct signalQueue;

  base::Error setUp(const base::Context& ctx);
  base::Result<std::shared_ptr<SSL_CTX>> frontTLS(
      const std::map<std::string, internal::crypto::x5O9::TLSCertificate>& node_certs);
  void dispatch(std::shared_ptr<signalQueue> q, base::Context ctx);
  void watchExpiry(base::Context ctx);
  // Joins the tasks of the last Start.
  void joinTasks();

  std::optional<internal::api::TLSConfig> tls_;
  // Before state_: the peer client's pooled connections count themselves in
  // these families until they are destroyed with the state.
  std::unique_ptr<internal::metrics::Metrics> metrics_;
  std::unique_ptr<internal::cluster::State> state_;
  std::unordered_set<mtls::Identity> peers_;
  mtls::Identity admin_;
  std::optional<mtls::PrivateKey> privateKey_;
  base::Duration heartbeatInterval_{0};
  base::Duration electionTimeout_{0};
  std::unique_ptr<internal::api::Server> srv_;
  std::shared_ptr<SSL_CTX> front_, user_, internode_;
  std::shared_ptr<signalQueue> signals_;
  std::unique_ptr<base::Ticker> heartbeats_, elections_;
  mutable base::RWMutex mu_;
  std::map<Signal, std::vector<std::function<void()>>> onSignal_;
  // Guards signals_ and restart_, which handlers read while Close may hold
  // mu_ and wait for them.
  mutable std::mutex hookMu_;
  std::function<base::Error()> restart_;
  std::vector<std::function<void()>> onRestart_;
  bool started_ = false;
  // Signal callbacks still running on their tasks: they may read this
  // server, so the destructor waits for them.
  std::mutex callbacksMu_;
  std::condition_variable callbacksDone_;
  size_t callbacksRunning_ = 0;

  // The tasks of a started node; joined by Start before it returns.
  std::optional<base::Context> run_;  // ends with Close
  std::thread dispatcher_, consensus_, expiry_;
};

}  // namespace ostrel::kms
