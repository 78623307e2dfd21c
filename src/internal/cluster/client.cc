/*
 * Carries calls between cluster nodes over TLS 1.3, where each side is known by its key and not by
 * a certificate authority. newClient builds one transport per node key. A call passes through
 * exchange, which sets its limits, send, which counts it, roundTrip, which picks the key, and
 * attempt, which pairs it with a liveness probe; finish or Status then turns the answer into a
 * result and closes the body. Calls share the remembered key per peer, guarded by a mutex.
 */
#include "internal/cluster/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/api/client.h"
#include "internal/cluster/certificate.h"
#include "internal/cluster/client_internal.h"
#include "internal/metrics/conn.h"
#include "internal/metrics/metrics.h"
#include "internal/pool/pool.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/transport.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster {

namespace https = sdk::kms::internal::https;
using Clock = std::chrono::steady_clock;

namespace {

// Covers a whole call, including the tries with further keys, because exchange sets it once around
// all of them.
constexpr auto kExchangeLimit = std::chrono::seconds(60);
constexpr const char* kReplicate = "/v1/rpc/replicate";
constexpr const char* kForward = "/v1/rpc/forward";
constexpr const char* kVote = "/v1/rpc/vote";
constexpr const char* kRestart = "/v1/rpc/restart";
constexpr const char* kStatus = "/v1/rpc/status";
constexpr const char* kWriteDB = "/v1/db";
constexpr const char* kLive = "/v1/health/live";

// Counts one outgoing connection in the net_conn families, like the counting
// dialer does: made when constructed, closed when destroyed.
class connCounter final : public https::ConnObserver {
 public:
  // The open gauge rises here and falls in the destructor, so there must be exactly one object per
  // connection, living as long as the connection.
  explicit connCounter(const metrics::ConnSeries& s) : s_(s), start_(Clock::now()) {
    s_.Total->Inc();
    s_.Open->Inc();
  }
  ~connCounter() override {
    s_.Duration->Observe(metrics::RoundedSeconds(Clock::now() - start_));
    s_.Open->Dec();
  }
  void Read(size_t n) override { s_.ReadN->Add(static_cast<double>(n)); }
  void Wrote(size_t n) override { s_.WriteN->Add(static_cast<double>(n)); }

 private:
  // Holds pointers into the Metrics passed to newClient, which therefore has to outlive the
  // connections.
  metrics::ConnSeries s_;
  Clock::time_point start_;
};

// An error that is not a NetError counts as no handshake failure, so roundTrip will not try
// another key after it.
bool handshakeFailed(const base::Error& err) {
  const auto* n = err.As<https::NetError>();
  return n != nullptr && n->handshake;
}

bool timedOut(const base::Error& err) {
  const auto* n = err.As<https::NetError>();
  return n != nullptr && n->timeout;
}

// Watches one exchange: every election timeout that it has waited, it asks
// the peer on another connection whether it is alive; when the peer does not
// answer in time, the exchange's context is cancelled.
class liveness {
 public:
  liveness(std::shared_ptr<https::Transport> t, const Addr& addr, base::Duration timeout,
           base::Context exchange)
      : s_(std::make_shared<state>()) {
    s_->exchange = std::move(exchange);
    https::URL url;
    url.Scheme = "https";
    url.Host = addr.String();
    url.Path = kLive;
    // The thread owns copies of what it uses and shares the state with this object, whose
    // destructor joins it.
    thread_ = std::thread([s = s_, t = std::move(t), url = std::move(url), timeout] {
      run(*s, *t, url, timeout);
    });
  }
  ~liveness() {
    {
      // Setting done and cancelling the probe under one lock ends a running probe early and tells
      // the thread to ignore the error this causes. Without the cancel, the join could wait a full
      // timeout for a silent peer.
      std::lock_guard lock(s_->mu);
      s_->done = true;
      s_->probe.Cancel();
    }
    s_->cv.notify_all();
    thread_.join();
  }
  // The probe's failure once it has cut the exchange; no error otherwise.
  base::Error failed() {
    std::lock_guard lock(s_->mu);
    return s_->failure;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Context exchange;
    // Parent of each probe's context, kept apart from the exchange so that the destructor can stop
    // a probe without cancelling an exchange that has finished.
    base::Context probe = base::Context::WithCancel(base::Context::Background());
    base::Error failure;
  };

  // With a timeout of 500 ms the first probe starts after 500 ms and must be answered by about 1
  // s, or the exchange is cut. A peer that answers is asked again after another 500 ms of waiting,
  // so a slow exchange with a live peer goes on.
  static void run(state& s, https::Transport& t, const https::URL& url, base::Duration timeout) {
    std::unique_lock lock(s.mu);
    for (;;) {
      // Returns true only once done is set; false means that the full timeout passed, and early
      // wake-ups do not shorten it.
      if (s.cv.wait_for(lock, timeout, [&] { return s.done; })) return;
      base::Context ctx = base::Context::WithTimeout(s.probe, timeout);
      // The lock is released while the probe runs, or the destructor could not get in to cancel
      // it.
      lock.unlock();
      base::Error err = probe(t, url, ctx);
      lock.lock();
      // Checked before the error, since a probe cancelled by the destructor fails too and says
      // nothing about the peer.
      if (s.done) return;
      if (err) {
        // Stored under the same lock as the cancel, so attempt finds the reason when its round
        // trip ends.
        s.failure = err;
        s.exchange.Cancel();
        return;
      }
    }
  }

  static base::Error probe(https::Transport& t, const https::URL& url, const base::Context& ctx) {
    https::Request req = https::Request::New(ctx, "GET", url);
    auto resp = t.RoundTrip(req);
    if (!resp) return resp.error();
    // Any answer shows a live process.
    resp->Body->Close();
    return {};
  }

  std::shared_ptr<state> s_;
  std::thread thread_;
};

class client final : public Client {
 public:
  struct key {
    mtls::Identity id;
    std::shared_ptr<https::Transport> transport;
  };

  client(metrics::Metrics* m, base::Duration electionTimeout, std::shared_ptr<peerChecks> checks)
      : m_(m), electionTimeout_(electionTimeout), checks_(std::move(checks)) {}

  // Filled by newClient before the client is handed out and only read afterwards, so it needs no
  // lock. Its order is the order in which keys are tried.
  std::vector<key> keys;

  base::Error Forward(const base::Context& ctx, const Addr& addr,
                      const pellmor::kms::rpc::ForwardRequest& req) override {
    // Sizes the pooled buffer: the payload plus 128 bytes for the remaining fields.
    return post(ctx, addr, kForward, req, req.change().size() + 128);
  }
  base::Error Replicate(const base::Context& ctx, const Addr& addr,
                        const pellmor::kms::rpc::ReplicateRequest& req) override {
    return post(ctx, addr, kReplicate, req, req.change().size() + 128);
  }
  base::Error RequestVote(const base::Context& ctx, const Addr& addr,
                          const pellmor::kms::rpc::VoteRequest& req) override {
    return post(ctx, addr, kVote, req, req.node().size() + 128);
  }
  base::Error Restart(const base::Context& ctx, const Addr& addr) override {
    https::Request req = newRequest(ctx, "POST", addr, kRestart);
    return finish(exchange(ctx, addr, kRestart, req));
  }
  base::Result<varrok::kms::ServerStatusResponse> Status(const base::Context& ctx,
                                                         const Addr& addr) override {
    https::Request req = newRequest(ctx, "GET", addr, kStatus);
    auto resp = exchange(ctx, addr, kStatus, req);
    if (!resp) return base::Fail(resp.error());
    // This view borrows the body from resp, so the message or error has to be read before the body
    // is closed below.
    api::HTTPResponse r = apiResponse(*resp);
    varrok::kms::ServerStatusResponse msg;
    base::Error err;
    if (resp->StatusCode == 200) {
      err = api::ReadMessage(r, msg);
    } else {
      err = base::Error(api::ReadError(r));
    }
    resp->Body->Close();
    if (err) return base::Fail(err);
    return msg;
  }
  base::Error WriteDB(const base::Context& ctx, const Addr& addr, base::Reader& snapshot,
                      int64_t size) override {
    https::Request req = newRequest(ctx, "PUT", addr, kWriteDB);
    // The request points at the caller's reader, which must stay valid until the call returns.
    // Trying another key after a failed handshake is possible because nothing has been read from
    // the stream by then.
    req.BodyStream = &snapshot;
    req.ContentLength = size;
    return finish(exchange(ctx, addr, kWriteDB, req));
  }

 private:
  https::Request newRequest(const base::Context& ctx, const char* method, const Addr& addr,
                            const char* path) {
    https::URL url;
    url.Scheme = "https";
    url.Host = addr.String();
    url.Path = path;
    https::Request req = https::Request::New(ctx, method, std::move(url));
    req.Headers.Set("Content-Type", "application/octet-stream");
    req.Headers.Set("Accept", "application/octet-stream");
    return req;
  }

  static api::HTTPResponse apiResponse(https::Response& resp) {
    api::HTTPResponse r;
    r.StatusCode = resp.StatusCode;
    for (const auto& [name, value] : resp.Headers.Fields()) r.Header.insert(name, value);
    r.ContentLength = resp.ContentLength;
    // A borrowed pointer: resp must outlive the returned value.
    r.Body = resp.Body.get();
    return r;
  }

  // Success on 200, the API error of any other answer; the body is closed.
  static base::Error finish(base::Result<https::Response> resp) {
    // With no response there is no body to close, and the transport's error goes back as it is.
    if (!resp) return resp.error();
    base::Error err;
    if (resp->StatusCode != 200) {
      api::HTTPResponse r = apiResponse(*resp);
      err = base::Error(api::ReadError(r));
    }
    resp->Body->Close();
    return err;
  }

  template <class M>
  base::Error post(const base::Context& ctx, const Addr& addr, const char* path, const M& msg,
                   size_t size) {
    pool::Buffer buf(size);
    // A message that cannot be encoded fails here, before a connection is used or a metric
    // counted.
    if (base::Error err = sdk::kms::protobuf::AppendBinary(msg, *buf)) return err;
    https::Request req = newRequest(ctx, "POST", addr, path);
    req.Body = *buf;
    return finish(exchange(ctx, addr, path, req));
  }

  // One exchange within the client's own limit, watched by the liveness
  // probe, counted by send.
  base::Result<https::Response> exchange(const base::Context& ctx, const Addr& addr,
                                         const char* path, https::Request& req) {
    // Two contexts, so that causes can be told apart. The liveness probe cancels the inner one,
    // while send looks at the outer one, which ends only through the caller or the 60 seconds; a
    // cut by the probe is therefore not counted as a cancellation by the caller.
    base::Context limited = base::Context::WithTimeout(ctx, kExchangeLimit);
    base::Context cut = base::Context::WithCancel(limited);
    req.Ctx = cut;
    return send(path, req, limited, [&]() -> base::Result<https::Response> {
      return roundTrip(addr, req, cut);
    });
  }

  // Counts the exchange that do performs in the rpc_* families.
  template <class Do>
  base::Result<https::Response> send(const char* path, const https::Request& req,
                                     const base::Context& ctx, Do&& perform) {
    Clock::time_point start = Clock::now();
    base::Result<https::Response> resp = perform();
    if (resp) {
      // An answer with an error status still counts under its code; "error" is for exchanges that
      // got no response.
      m_->RPCReqTotal->With({"send", path, std::to_string(resp->StatusCode)}).Inc();
      // A negative length means that the size is unknown, so it is left out of the size metrics.
      if (resp->ContentLength >= 0) {
        m_->RPCRespSizes->With({"send", path}).Observe(static_cast<double>(resp->ContentLength));
        m_->RPCReqBytes->With({"recv", path}).Add(static_cast<double>(resp->ContentLength));
      }
    } else {
      m_->RPCReqTotal->With({"send", path, "error"}).Inc();
    }
    m_->RPCReqDuration->With({"send", path})
        .Observe(metrics::RoundedSeconds(Clock::now() - start));
    // For a stream this is the announced length. It is counted for failed exchanges as well, so it
    // tells the size of the request and not the bytes that got through.
    int64_t sent = req.BodyStream ? req.ContentLength : static_cast<int64_t>(req.Body.size());
    if (sent >= 0) {
      m_->RPCReqBytes->With({"send", path}).Add(static_cast<double>(sent));
      m_->RPCReqSizes->With({"send", path}).Observe(static_cast<double>(sent));
    }
    // A cancellation by the caller comes first; otherwise an expired limit or a timeout reported
    // by the transport counts as a timeout.
    base::Error ended = ctx.Err();
    if (ended && base::Is(ended, base::Canceled())) {
      m_->RPCReqCanceled->With({"send", path}).Inc();
    } else if (ended || (!resp && timedOut(resp.error()))) {
      m_->RPCReqTimeout->With({"send", path}).Inc();
    }
    return resp;
  }

  // Sends req with the node key that last worked for the peer, or with each
  // key in order until one's handshake passes the peer check. A failed
  // handshake has sent no request byte, so another key may follow.
  base::Result<https::Response> roundTrip(const Addr& addr, https::Request& req,
                                          const base::Context& cut) {
    const std::string peer = addr.String();
    // The number of keys serves as "none remembered", since it is no valid index.
    size_t known = keys.size();
    {
      // Held for the map lookup only, so that a slow peer does not block calls to others.
      std::lock_guard lock(mu_);
      if (auto it = chosen_.find(peer); it != chosen_.end()) known = it->second;
    }
    // Keeps the failure of key 0 to report if no key works. With two keys and key 1 remembered,
    // key 1 fails and is forgotten, the loop tries key 0 and skips 1, and the caller sees key 0's
    // error.
    base::Error first;
    if (known < keys.size()) {
      auto resp = attempt(keys[known], addr, req, cut);
      // Anything but a handshake failure ends the search, because the peer may already have acted
      // on the request and a second sending could repeat it.
      if (resp || !handshakeFailed(resp.error())) return resp;
      std::lock_guard lock(mu_);
      chosen_.erase(peer);
      // The loop below skips the key just tried, so key 0's error has to be saved here.
      if (known == 0) first = resp.error();
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i == known) continue;
      auto resp = attempt(keys[i], addr, req, cut);
      if (!resp && handshakeFailed(resp.error())) {
        if (i == 0) first = resp.error();
        continue;
      }
      // The key is remembered after any outcome except a failed handshake, even another error. A
      // choice that turns out wrong costs one failed handshake later, which erases it.
      std::lock_guard lock(mu_);
      chosen_[peer] = i;
      return resp;
    }
    if (!first) return base::Fail(base::Errorf("cluster: no node key"));
    return base::Fail(first);
  }

  base::Result<https::Response> attempt(const key& k, const Addr& addr, https::Request& req,
                                        base::Context cut) {
    // Starts watching before the request goes out. The watcher is destroyed on return, so its
    // thread has ended before the caller goes on.
    liveness watch(k.transport, addr, electionTimeout_, cut);
    auto resp = k.transport->RoundTrip(req);
    // A response that did arrive wins over a probe that failed at the same moment. Otherwise the
    // probe's reason replaces the bare cancellation error.
    if (base::Error probe = watch.failed(); probe && !resp) {
      return base::Fail(https::netError(
          fmt::format("cluster: peer {} stopped answering: {}", addr.String(), probe.Message()),
          true));
    }
    return resp;
  }

  metrics::Metrics* m_;
  base::Duration electionTimeout_;
  std::shared_ptr<peerChecks> checks_;
  std::mutex mu_;
  // Guarded by mu_. An entry is dropped when its key fails the handshake.
  std::unordered_map<std::string, size_t> chosen_;  // peer address -> key index
};

}  // namespace

// Decides whether the other end is a known node: it must present a certificate whose key identity
// is in peers. Connections are counted before these checks, so refused ones are included; checks
// may be null.
base::Error checkPeer(SSL* ssl, const std::unordered_set<mtls::Identity>& peers,
                      peerChecks* checks) {
  if (checks) ++(SSL_session_reused(ssl) == 1 ? checks->resumed : checks->full);
  const X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return mtls::IdentityError().ToError();
  auto id = mtls::PeerIdentity(leaf);
  if (!id) return id.error();
  if (!peers.contains(*id)) return mtls::IdentityError(*id).ToError();
  return {};
}

base::Result<std::shared_ptr<Client>> newClient(PeerClientConfig config,
                                                std::shared_ptr<peerChecks> checks) {
  // This timeout also paces the liveness probe, which at zero would ask without pause.
  if (config.ElectionTimeout.count() <= 0)
    return base::Fail(base::Errorf("cluster: election timeout must be positive"));
  if (config.Metrics == nullptr) return base::Fail(base::Errorf("cluster: no metrics"));
  if (config.PrivateKeys.empty()) return base::Fail(base::Errorf("cluster: no node key"));
  metrics::Metrics* m = config.Metrics;
  auto c = std::make_shared<client>(m, config.ElectionTimeout, checks);

  // One read-only copy shared by the callbacks of all transports, so later changes to the caller's
  // list have no effect.
  auto peers = std::make_shared<const std::unordered_set<mtls::Identity>>(config.Peers.begin(),
                                                                         config.Peers.end());
  metrics::ConnSeries series{&m->ConnTotal->With({"out"}), &m->ConnDuration->With({"out"}),
                             &m->ConnBytes->With({"recv"}), &m->ConnBytes->With({"send"}),
                             &m->ConnOpen->With({"out"})};
  https::ProxyFunc proxy = https::ProxyFromEnvironment();
  for (const mtls::PrivateKey& k : config.PrivateKeys) {
    auto cert = generateCertificate(k);
    if (!cert) return base::Fail(cert.error());
    auto tls = std::make_shared<https::TLSConfig>();
    tls->MinVersion = TLS1_3_VERSION;
    tls->MaxVersion = TLS1_3_VERSION;
    // This is the node's own identity, not the peer's, and checkPeer does not compare it with
    // anything.
    tls->ServerName = k.Identity().String();
    // Node certificates are self-signed: only the key's identity counts.
    tls->InsecureSkipVerify = true;
    tls->Certificates.push_back(https::Certificate{cert->Certificate, cert->PrivateKey, cert->Leaf});
    // With the usual verification off, this callback is what ties the connection to a known peer.
    // It holds shared pointers, so the set and the counters live as long as the transport's
    // configuration.
    tls->VerifyConnection = [peers, checks](SSL* ssl) {
      return checkPeer(ssl, *peers, checks.get());
    };
    tls->ClientSessionCache = 100;

    https::TransportConfig tc;
    tc.TLS = tls;
    tc.Proxy = proxy;
    tc.DialTimeout = std::chrono::seconds(15);
    // The socket limits follow the election timeout: at 500 ms, the keep-alive setting is 500 ms
    // with a count of 2, and the user timeout is 1 s.
    tc.KeepAlive = config.ElectionTimeout;
    tc.KeepAliveCount = 2;
    tc.UserTimeout = 2 * config.ElectionTimeout;
    tc.TLSHandshakeTimeout = kExchangeLimit;  // the exchange's own limit bounds it
    tc.IdleConnTimeout = std::chrono::seconds(90);
    tc.MaxIdleConnsPerHost = 8;
    tc.MaxIdleConns = 128;
    // Makes a new counter for each connection; the copied series pointers are shared by them all.
    tc.ObserveConn = [series] { return std::make_shared<connCounter>(series); };
    auto t = https::NewTransport(std::move(tc));
    if (!t) return base::Fail(t.error());
    // Appended in the order of the configured keys, whose positions chosen_ stores. One key that
    // fails above fails the whole client.
    c->keys.push_back({k.Identity(), std::move(*t)});
  }
  return std::shared_ptr<Client>(std::move(c));
}

// Passes no counters, so checkPeer skips its counting.
base::Result<std::shared_ptr<Client>> NewClient(PeerClientConfig config) {
  return newClient(std::move(config), nullptr);
}

}  // namespace ostrel::internal::cluster
