/*
 * Runs one node from set-up to shutdown. Start checks the public fields; setUp, under mu_, derives
 * the keys, builds TLS, the cluster state, the routes and the server, and launches the dispatcher,
 * consensus and expiry threads; Start then blocks in Serve. Close undoes this from whichever
 * thread gets there first: a caller, the closer thread when ctx ends, or the consensus thread when
 * its loop ends. Locks nest in the order mu_, the state's lock, hookMu_. Close holds mu_ while it
 * waits for request handlers, so whatever they call must keep to hookMu_.
 */
#include "kms/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

#include "base/escape.h"
#include "base/os_error.h"
#include "hsm/derivation.h"
#include "internal/cluster/certificate.h"
#include "internal/db/db.h"
#include "internal/log/log.h"
#include "internal/metrics/listener.h"
#include "kms/mux.h"
#include "kms/routes.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace cluster = internal::cluster;
namespace metrics = internal::metrics;
namespace log = internal::log;
using namespace std::chrono_literals;

constexpr base::Duration kDefaultHeartbeat = 500ms;
constexpr base::Duration kDefaultElection = 1500ms;
// Applies to positive intervals only: Start refuses 5 ms, whereas zero or less selects the
// default.
constexpr base::Duration kMinHeartbeat = 10ms;
constexpr base::Duration kDefaultShutdown = 1s;

// The HTTP server's own error lines, as log records at INFO.
class infoLog final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    log::Info(base::AsString(data));
    return {};
  }
};

}  // namespace

base::Result<Addr> ParseAddr(std::string_view text) {
  auto a = cluster::ParseAddr(text);
  if (!a) return base::Fail(a.error());
  return Addr(std::move(*a));
}

std::pair<base::Duration, base::Duration> configureTimeouts(base::Duration heartbeat,
                                                            base::Duration election) {
  if (heartbeat <= base::Duration::zero()) heartbeat = kDefaultHeartbeat;
  if (election <= base::Duration::zero()) election = kDefaultElection;
  // Corrects the election before the random part is added, so the minimum of two heartbeats holds
  // for the sum as well. A 1 s heartbeat with a 1.5 s election gives 2 s plus a delay below 500
  // ms; the defaults give 1.5 s up to just under 1.75 s.
  if (election < 2 * heartbeat) election = 2 * heartbeat;
  // The distribution includes both ends, hence half - 1. A heartbeat of a single tick has half 0,
  // which would make the range 0 to -1, so it gets no delay.
  if (const int64_t half = heartbeat.count() / 2; half > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    election += base::Duration(std::uniform_int_distribution<int64_t>(0, half - 1)(rng));
  }
  return {heartbeat, election};
}

base::Error Init(const std::string& dir, const std::string& host, const std::string& port) {
  std::error_code ec;
  // An existing directory is no error. The process umask can narrow the mode of a new one, so the
  // chmod that follows sets it explicitly, on the last directory of the path only.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  auto c = cluster::Init(dir + "/" + std::string(cluster::kClusterFile), host, port);
  if (!c) return c.error();
  return {};
}

// The one-entry queue of signals: an offer while one is pending is dropped.
struct Server::signalQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Signal> pending;
  bool closed = false;

  void offer(Signal s) {
    std::lock_guard lock(mu);
    // Not blocking here is what lets request handlers signal freely. If SignalNodeAdded is still
    // pending when SignalNodeRemoved arrives, the second is lost, so callbacks should read the
    // current state rather than count signals.
    if (closed || pending) return;
    pending = s;
    cv.notify_one();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // The next signal, or none once closed or ctx ended.
  std::optional<Signal> take(const base::Context& ctx) {
    auto wake = ctx.OnDone([this] {
      // Taking mu closes the gap between the waiter's check of ctx.Done() and its going to sleep;
      // a notification sent in that gap would be missed.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || pending || ctx.Done(); });
    // Closing wins over a pending signal, which is then not delivered.
    if (closed || ctx.Done()) return std::nullopt;
    return std::exchange(pending, std::nullopt);
  }
};

Server::Server() = default;

// Close comes first so that the threads have a reason to end, then they are joined, then the
// detached callbacks are waited for. A callback must not destroy the server: it is counted as
// running itself, and the wait would not end.
Server::~Server() {
  Close();
  joinTasks();
  std::unique_lock lock(callbacksMu_);
  callbacksDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

// May block during set-up or Close, which hold mu_, except for SignalRestart. Callbacks for the
// same signal accumulate; a null one is ignored.
void Server::Register(Signal s, std::function<void()> callback) {
  if (s > 4 || !callback) return;
  if (s == SignalRestart) {
    // Read by the restart handlers, which must not wait for mu_.
    std::lock_guard lock(hookMu_);
    onRestart_.push_back(std::move(callback));
    return;
  }
  std::lock_guard lock(mu_);
  onSignal_[s].push_back(std::move(callback));
}

void Server::SetRestart(std::function<base::Error()> restart) {
  std::lock_guard lock(hookMu_);
  restart_ = std::move(restart);
}

// Returns a copy, so the caller can run the hook without holding hookMu_.
std::function<base::Error()> Server::restart() const {
  std::lock_guard lock(hookMu_);
  return restart_;
}

void Server::notify(Signal s) {
  // Handlers call this while Close may hold mu_ and wait for them: the
  // queue has a lock of its own.
  std::shared_ptr<signalQueue> q;
  {
    // The shared pointer keeps the queue alive for the offer even if Close resets signals_
    // meanwhile. Without a queue the signal is dropped.
    std::lock_guard lock(hookMu_);
    q = signals_;
  }
  if (q) q->offer(s);
}

void Server::dispatch(std::shared_ptr<signalQueue> q, base::Context ctx) {
  for (;;) {
    auto s = q->take(ctx);
    if (!s) return;
    std::vector<std::function<void()>> callbacks;
    {
      // Copied so that no lock is held while callbacks run: one of them may call Register or
      // Close, which need mu_ exclusively.
      std::shared_lock lock(mu_);
      if (auto it = onSignal_.find(*s); it != onSignal_.end()) callbacks = it->second;
    }
    for (auto& cb : callbacks) {
      {
        // Counted before the thread exists; counting inside it would let the destructor see 0
        // while a callback is about to start.
        std::lock_guard lock(callbacksMu_);
        ++callbacksRunning_;
      }
      std::thread([this, cb = std::move(cb)] {
        cb();
        // The lock is held through the notification, so the destructor cannot wake and destroy the
        // condition variable while it is still being used here.
        std::lock_guard lock(callbacksMu_);
        if (--callbacksRunning_ == 0) callbacksDone_.notify_all();
      }).detach();
    }
  }
}

// Publishes the end of the served certificate's validity as Unix seconds, once at the start and
// then every 10 s until ctx ends. Asking GetCertificate anew each round picks up a replaced
// certificate; a round that yields no leaf or no readable date leaves the gauge as it was.
void Server::watchExpiry(base::Context ctx) {
  if (!tls_ || !tls_->GetCertificate) return;
  do {
    auto cert = tls_->GetCertificate(api::ClientHello{});
    if (cert && *cert && (*cert)->Leaf) {
      const ASN1_TIME* not_after = X509_get0_notAfter((*cert)->Leaf.get());
      struct tm t {};
      if (not_after && ASN1_TIME_to_tm(not_after, &t) == 1)
        metrics_->TLSCertificateExpiry->With({}).Set(static_cast<double>(timegm(&t)));
    }
  } while (!ctx.WaitFor(10s));
}

// Builds three contexts: one for peers, one for clients, and a front one that chooses between them
// for each connection. user_ and internode_ are assigned only after both could be created.
base::Result<std::shared_ptr<SSL_CTX>> Server::frontTLS(
    const std::map<std::string, internal::crypto::x5O9::TLSCertificate>& node_certs) {
  // Peers name a node identity as server name and must prove one in TLS 1.3.
  api::TLSConfig internode;
  internode.MinVersion = TLS1_3_VERSION;
  internode.ClientAuth = api::ClientAuth::RequireAny;
  internode.ConnKind = kPeerConns;
  auto certs = std::make_shared<
      std::map<std::string, std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>>>();
  for (const auto& [id, c] : node_certs)
    certs->emplace(id, std::make_shared<const internal::crypto::x5O9::TLSCertificate>(c));
  // The map is shared with the callback because node_certs belongs to setUp and does not outlive
  // it. A name without a certificate fails the handshake instead of falling back to another one.
  internode.GetCertificate = [certs](const api::ClientHello& hello)
      -> base::Result<std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>> {
    if (auto it = certs->find(hello.ServerName); it != certs->end()) return it->second;
    return base::Fail(base::Errorf("tls: no certificate for server name {}",
                                   base::EscapeShort(hello.ServerName)));
  };
  auto peers = peers_;
  // RequireAny asks for a certificate without settling whose it is; this callback narrows that to
  // identities in the peer set, copied when the contexts are built.
  internode.VerifyPeerCertificate = [peers](X509* leaf) -> base::Error {
    auto id = mtls::PeerIdentity(leaf);
    if (!id) return id.error();
    if (!peers.contains(*id)) return mtls::IdentityError(*id).ToError();
    return {};
  };
  auto internode_ctx = api::NewServerTLS(internode);
  if (!internode_ctx) return internode_ctx;

  api::TLSConfig user = *tls_;
  user.ConnKind = kUserConns;
  auto user_ctx = api::NewServerTLS(user);
  if (!user_ctx) return user_ctx;

  user_ = *user_ctx;
  internode_ = *internode_ctx;
  api::TLSConfig front;
  // A server name that is the identity of a known peer key leads to the context that demands a
  // client certificate. Any other name, an unknown identity included, gets the user context.
  front.GetConfigForClient =
      [peers, user = user_,
       node = internode_](const api::ClientHello& hello) -> base::Result<std::shared_ptr<SSL_CTX>> {
    // Host names never parse as identities.
    if (auto id = mtls::ParseIdentity(hello.ServerName); id && !id->IsZero() && peers.contains(*id))
      return node;
    return user;
  };
  return api::NewServerTLS(front);
}

// Runs with mu_ held by Start. It may fail with threads already launched, which Start then cancels
// and joins. The order follows the dependencies: keys before TLS and the peer client, metrics
// before whatever counts into them, state before routes, and started_ last.
base::Error Server::setUp(const base::Context& ctx) {
  if (started_) return base::Error::New("kms: server already started");

  // What a previous run left goes before the metrics it counts into.
  srv_.reset();
  state_.reset();
  auto m = metrics::Metrics::New();
  if (!m) return m.error();
  metrics_ = std::move(*m);

  // The administrator: the HSM whose name sorts first derives its key.
  admin_ = Admin;
  privateKey_.reset();
  if (admin_.IsZero()) {
    hsm::HSM* first = nullptr;
    std::string first_name;
    for (const auto& h : HSMs) {
      std::string name = h->Name();
      // Choosing by name makes the result independent of the order of HSMs: "b", "a" selects "a".
      // With equal names the earlier entry stays. Start has made sure that the list is not empty
      // and holds no null, so first is set.
      if (!first || name < first_name) {
        first = h.get();
        first_name = std::move(name);
      }
    }
    auto key = first->PrivateKey(ctx, {});
    if (!key) return key.error();
    admin_ = key->Identity();
    privateKey_ = std::move(*key);
  }

  // One node key per HSM that can derive one.
  std::vector<mtls::PrivateKey> node_keys;
  std::vector<mtls::Identity> identities;
  peers_.clear();
  for (const auto& h : HSMs) {
    auto key = h->PrivateKey(ctx, base::AsBytes(hsm::kInternodeLabel));
    if (!key) {
      // One HSM that fails is tolerated, unlike for the administrator key above; set-up stops only
      // when none of them yields a node key.
      log::Warnf("Failed to generate private key with HSM '{}'", h->Name());
      continue;
    }
    // Two HSMs may derive the same key. Its identity is then listed once, while node_keys keeps
    // both entries.
    if (peers_.insert(key->Identity()).second) identities.push_back(key->Identity());
    node_keys.push_back(std::move(*key));
  }
  if (node_keys.empty())
    return base::Error::New("kms: failed to generate private key with any HSM");

  std::tie(heartbeatInterval_, electionTimeout_) =
      configureTimeouts(HeartbeatInterval, ElectionTimeout);

  cluster::PeerClientConfig pc;
  pc.Metrics = metrics_.get();
  pc.PrivateKeys = node_keys;
  pc.Peers = identities;
  pc.ElectionTimeout = electionTimeout_;
  auto client = cluster::NewClient(std::move(pc));
  if (!client) return client.error();

  auto node_certs = cluster::Certificates(node_keys);
  if (!node_certs) return node_certs.error();

  tls_ = TLS;
  auto front = frontTLS(*node_certs);
  if (!front) return front.error();
  front_ = *front;

  auto members = cluster::Init(Path + "/" + std::string(cluster::kClusterFile),
                               Addr.Cluster().Host(), Addr.Cluster().Port());
  if (!members) return members.error();
  // Stays -1 when the member list does not contain this node's own address.
  cluster::NodeID id = -1;
  for (const auto& [n, a] : *members)
    if (a.Equal(Addr.Cluster())) id = n;

  internal::db::Options opts;
  opts.HSMs = HSMs;
  auto db = internal::db::DB::Open(ctx, Path + "/kms.db", &opts);
  if (!db) return db.error();

  cluster::StateConfig sc;
  sc.Metrics = metrics_.get();
  sc.Addr = Addr.Cluster();
  sc.Dir = Path;
  sc.Client = *client;
  sc.DB = std::shared_ptr<internal::db::Database>(std::move(*db));
  sc.Cluster = std::move(*members);
  sc.ID = id;
  sc.MinWriteQuorum = static_cast<int>(MinWriteQuorum);
  sc.ElectionTimeout = electionTimeout_;
  state_ = std::make_unique<cluster::State>(std::move(sc));

  log::Debug("Initializing API routes ...");
  auto mux = std::make_shared<ServeMux>();
  registerRoutes(*mux, *this);

  api::ServerOptions so;
  so.Handler = mux;
  so.TLS = front_;
  so.ReadHeaderTimeout = 5s;
  so.IdleTimeout = 90s;
  so.BaseContext = ctx;
  so.ErrorLog = std::make_shared<infoLog>();
  so.MaxConns = {{kUserConns, MaxUserConns}, {kPeerConns, MaxPeerConns}};
  // Also on resumed sessions: a peer is whoever holds a node key now.
  so.VerifyConnection = [this](SSL* ssl) -> base::Error {
    if (api::ConnKindOf(ssl) != kPeerConns) return {};
    auto id = mtls::PeerIdentity(ssl);
    if (!id) return id.error();
    if (!peers_.contains(*id)) return mtls::IdentityError(*id).ToError();
    return {};
  };
  srv_ = std::make_unique<api::Server>(std::move(so));

  heartbeats_ = std::make_unique<base::Ticker>(heartbeatInterval_);
  elections_ = std::make_unique<base::Ticker>(electionTimeout_);
  auto q = std::make_shared<signalQueue>();
  {
    std::lock_guard lock(hookMu_);
    signals_ = q;
  }
  // A child of the caller's context, so the threads stop when either ctx ends or Close cancels it.
  run_ = base::Context::WithCancel(ctx);

  dispatcher_ = std::thread([this, q, c = *run_] { dispatch(q, c); });
  // Ends when the loop has returned: a loop that fails at once never runs.
  base::Context loop_ended = base::Context::WithCancel(*run_);
  consensus_ = std::thread([this, c = *run_, loop_ended] {
    // Cancellation and deadline are the normal ways for the loop to end, so they are not logged as
    // errors.
    base::Error err = state_->Start(c, *heartbeats_, *elections_);
    if (err && !base::Is(err, base::Canceled()) && !base::Is(err, base::DeadlineExceeded()))
      log::Error(err.Message());
    // Must precede Close, which waits for mu_: setUp holds that lock while it waits below for the
    // loop to run or end, and would otherwise wait forever if the loop failed at once.
    loop_ended.Cancel();
    Close();
  });
  if (!state_->Running()->Wait(loop_ended)) {
    run_->Cancel();
    return base::Error::New("kms: consensus loop ended before it ran");
  }
  expiry_ = std::thread([this, c = *run_] { watchExpiry(c); });

  started_ = true;
  // The dispatcher can take this signal immediately, but needs mu_ to read the callbacks, so they
  // start only after Start has released the lock and the node counts as started.
  q->offer(SignalStarted);
  return {};
}

base::Error Server::Start(const base::Context& ctx, boost::asio::ip::tcp::acceptor listener) {
  if (Addr.empty()) return base::Error::New("kms: no server addr provided");
  if (Path.empty()) return base::Error::New("kms: no DB path provided");
  if (HSMs.empty()) return base::Error::New("kms: no HSM provided");
  if (!TLS) return base::Error::New("kms: no TLS configuration provided");
  if (!api::HasServerCertificate(*TLS))
    return base::Error::New("kms: no server certificate provided");
  if (HeartbeatInterval > base::Duration::zero() && HeartbeatInterval < kMinHeartbeat)
    return base::Error::New("kms: heartbeat interval must be at least 10ms");
  for (const auto& h : HSMs)
    if (!h) return base::Error::New("kms: no HSM provided");

  {
    std::unique_lock lock(mu_);
    // A running node is left alone.
    if (started_) return base::Error::New("kms: server already started");
    if (base::Error err = setUp(ctx)) {
      // The consensus thread finishes with Close, which needs mu_. Joining it before the unlock
      // would deadlock; after it, that Close finds started_ false and returns.
      if (run_) run_->Cancel();
      lock.unlock();
      joinTasks();
      return err;
    }
  }

  // Close runs when ctx ends; the arrangement ends when Start returns.
  base::Context watch = base::Context::WithCancel(ctx);
  // Serve blocks the calling thread, so another one watches ctx. The watch context ends either
  // with ctx or through the Cancel after Serve, and only the first case calls Close.
  std::thread closer([this, ctx, watch] {
    while (!watch.WaitFor(std::chrono::hours(1))) {
    }
    if (ctx.Done()) Close();
  });

  metrics::ConnSeries series{
      &metrics_->ConnTotal->With({"in"}), &metrics_->ConnDuration->With({"in"}),
      &metrics_->ConnBytes->With({"recv"}), &metrics_->ConnBytes->With({"send"}),
      &metrics_->ConnOpen->With({"in"})};
  metrics::Listener counted(std::move(listener), series);
  base::Error serve_err = srv_->Serve(counted);
  watch.Cancel();
  closer.join();
  // Covers the case where Serve stopped by itself. If another thread is closing the node, this
  // waits on mu_ until it has finished and then does nothing.
  base::Error close_err = Close();
  joinTasks();
  // ErrServerClosed is what an ordered shutdown looks like from Serve, so only other errors take
  // precedence over the result of Close.
  if (serve_err && !base::Is(serve_err, api::ErrServerClosed())) return serve_err;
  return close_err;
}

base::Error Server::ListenAndStart(const base::Context& ctx, std::string_view address) {
  auto a = cluster::ParseAddr(address);
  if (!a) return a.error();
  // The resolver would take a number beyond 16 bits modulo 65536 and listen
  // on another port than the one asked for.
  const std::string& port = a->Port();
  // The length is tested first, so std::stoul sees at most five digits and cannot overflow.
  // "70000" is refused; a port that is not all digits is left to the resolver as a service name.
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return base::Errorf("listen tcp {}: address {}: invalid port", address, port);
  // Declared here because the acceptor moved into Start depends on it; Start returns only after
  // serving has ended, so it lives long enough.
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(a->Host(), a->Port(), ec);
  if (ec || endpoints.empty())
    return base::Errorf("listen tcp {}: {}", address, ec ? ec.message() : "no address");
  boost::asio::ip::tcp::acceptor acceptor(io);
  auto ep = endpoints.begin()->endpoint();
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec still holds the first failure at the
  // end. The address reuse option has to be set before bind to have an effect on it.
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", address, ec.message());
  return Start(ctx, std::move(acceptor));
}

// Holds mu_ throughout, so concurrent calls run one after another and the later ones find started_
// false. It does not join threads, since it can run on the consensus thread itself.
base::Error Server::Close() {
  std::lock_guard lock(mu_);
  if (!started_) return {};

  base::Context budget = base::Context::Background();
  const base::Duration timeout =
      ShutdownTimeout == base::Duration::zero() ? kDefaultShutdown : ShutdownTimeout;
  // A negative timeout keeps the background context, which has no deadline; 0 has already become 1
  // s.
  if (timeout > base::Duration::zero()) budget = base::Context::WithTimeout(budget, timeout);
  // The server is drained before the loop and the database stop, because requests in progress
  // still use the cluster state. If draining fails, the remaining connections are closed by force
  // and that result is reported instead.
  base::Error shutdown_err = srv_->Shutdown(budget);
  if (shutdown_err) shutdown_err = srv_->Close();

  if (run_) run_->Cancel();
  heartbeats_->Close();
  elections_->Close();
  state_->Stop();

  base::Error close_err;
  {
    // Waits for readers such as State(), which use the database under the shared side of this
    // lock.
    std::lock_guard state_lock(*state_);
    close_err = state_->DB()->Close();
    std::lock_guard hooks(hookMu_);
    if (signals_) signals_->close();
    signals_.reset();
    // Allows a later Start. The state, server and metrics objects stay until the next setUp
    // replaces them, so State() still has something to read.
    started_ = false;
  }
  if (shutdown_err) return shutdown_err;
  return close_err;
}

// Can be called repeatedly, as threads already joined are skipped. The comparison of ids keeps a
// thread from joining itself.
void Server::joinTasks() {
  // The consensus task ends with a Close of its own, which waits for mu_:
  // never join it while holding mu_ from Close.
  for (std::thread* t : {&dispatcher_, &consensus_, &expiry_})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

kms::State Server::State() const {
  kms::State s;
  s.Addr = Addr;
  // A banner callback may run while a new Start replaces the state.
  std::shared_lock server_lock(mu_);
  if (!state_) return s;  // never started
  // Taken after mu_, in the same order as in Close; the reverse order could deadlock with it.
  std::shared_lock lock(*state_);
  s.ID = state_->ID();
  s.Admin = admin_;
  s.APIKey = privateKey_;
  if (!HSMs.empty()) s.HSM = HSMs.front();
  s.LeaderID = state_->LeaderID();
  s.Role = state_->IsLeader() ? "Leader" : "Follower";
  s.Commit = state_->DB()->Commit().N;
  for (const auto& [id, a] : state_->Cluster()) s.Cluster.emplace(id, kms::Addr(a));
  s.HeartbeatInterval = heartbeatInterval_;
  s.ElectionTimeout = electionTimeout_;
  s.ClusterID = state_->DB()->Info().ID;
  return s;
}

}  // namespace ostrel::kms
