#include "hsm/dial.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/log/logger.h"

namespace ostrel::hsm {
namespace {

// The race winner's connection, until the transport asks for it or the
// client closes; it moves out once.
struct parked {
  std::string addr;
  std::atomic<https::Conn*> conn{nullptr};

  https::ReadyConn take() { return https::ReadyConn(conn.exchange(nullptr)); }
  ~parked() { take(); }
};

// The transport of a raced client: the winner's connection first, then new
// ones.
class raceTransport final : public https::Transport {
 public:
  raceTransport(std::shared_ptr<https::Transport> t, std::shared_ptr<parked> p)
      : t_(std::move(t)), p_(std::move(p)) {}
  base::Result<https::Response> RoundTrip(https::Request& req) override {
    return t_->RoundTrip(req);
  }
  void CloseIdleConnections() override {
    p_->take();
    t_->CloseIdleConnections();
  }

 private:
  std::shared_ptr<https::Transport> t_;
  std::shared_ptr<parked> p_;
};

}  // namespace

std::shared_ptr<const https::TLSConfig> newTLSConfig(
    const std::shared_ptr<const https::TLSConfig>& cfg, const std::string& name) {
  auto out = cfg ? std::make_shared<https::TLSConfig>(*cfg) : std::make_shared<https::TLSConfig>();
  if (out->ServerName.empty()) out->ServerName = name;
  std::erase(out->NextProtos, "h2");
  if (out->NextProtos.empty()) out->NextProtos = {"http/1.1"};
  return out;
}

URL Client::Join(std::initializer_list<std::string_view> segments) const {
  return https::JoinPath(base_, std::span<const std::string_view>(segments.begin(), segments.size()));
}

https::Request Client::NewRequest(const base::Context& ctx, std::string method,
                                  std::initializer_list<std::string_view> segments,
                                  std::span<const uint8_t> body) const {
  return https::Request::New(ctx, std::move(method), Join(segments), body);
}

base::Result<https::Response> Client::Do(https::Request& req) {
  // The response body keeps this context until it closes.
  req.Ctx = base::Context::WithTimeout(req.Ctx, std::chrono::seconds(60));
  return t_->RoundTrip(req);
}

void Client::CloseIdleConnections() {
  if (t_) t_->CloseIdleConnections();
}

base::Result<Result> race(const base::Context& ctx, https::Dialer& dialer,
                          const std::vector<URL>& urls) {
  base::Context child = base::Context::WithCancel(ctx);
  std::atomic<Result*> slot{nullptr};
  std::mutex mu;
  base::Error firstErr;
  std::vector<std::thread> tasks;
  tasks.reserve(urls.size());
  for (const URL& u : urls) {
    tasks.emplace_back([&, u] {
      base::Result<https::ReadyConn> c = dialer.Dial(child, u);
      if (!c) {
        std::lock_guard lock(mu);
        if (!firstErr)
          firstErr = base::Wrapf(c.error(), "{}: {}", hostPort(u), c.error().Message());
        return;
      }
      auto* r = new Result{u, std::move(*c)};
      Result* none = nullptr;
      if (slot.compare_exchange_strong(none, r)) {
        child.Cancel();
      } else {
        delete r;  // late: closes its connection
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  std::unique_ptr<Result> won(slot.load());
  if (!won) return base::Fail(firstErr ? firstErr : base::Error::New("no endpoint"));
  return std::move(*won);
}

base::Result<std::unique_ptr<Client>> connect(const base::Context& ctx,
                                              std::shared_ptr<const https::TLSConfig> tls,
                                              https::ProxyFunc proxy, const std::vector<URL>& urls,
                                              const connectLimits& limits) {
  https::TransportConfig cfg;
  cfg.TLS = newTLSConfig(tls, "");
  cfg.Proxy = std::move(proxy);
  cfg.AllowPlainHTTP = true;  // parseURL let only loopback hosts through
  cfg.TunnelTimeout = limits.tunnel;
  cfg.KeepAlive = std::chrono::seconds(30);
  cfg.TLSHandshakeTimeout = limits.handshake;
  cfg.IdleConnTimeout = std::chrono::seconds(90);
  cfg.MaxIdleConns = 100;
  cfg.MaxIdleConnsPerHost = 10;
  if (urls.size() == 1) {
    cfg.DialTimeout = std::chrono::seconds(30);
    base::Result<std::shared_ptr<https::Transport>> t = https::NewTransport(std::move(cfg));
    if (!t) return base::Fail(t.error());
    return std::make_unique<Client>(std::move(*t), urls.front());
  }

  cfg.DialTimeout = limits.raceDial;
  base::Result<std::shared_ptr<https::Dialer>> d = https::NewDialer(cfg);
  if (!d) return base::Fail(d.error());
  base::Result<Result> won = race(ctx, **d, urls);
  if (!won) return base::Fail(won.error());
  auto p = std::make_shared<parked>();
  p->addr = hostPort(won->url);
  p->conn.store(won->conn.release());
  cfg.TakeConn = [weak = std::weak_ptr<parked>(p)](const URL& target) -> https::ReadyConn {
    auto p = weak.lock();
    if (!p || hostPort(target) != p->addr) return nullptr;
    return p->take();
  };
  base::Result<std::shared_ptr<https::Transport>> t = https::NewTransport(std::move(cfg));
  if (!t) return base::Fail(t.error());  // p closes the winner
  return std::make_unique<Client>(std::make_shared<raceTransport>(std::move(*t), std::move(p)),
                                  won->url);
}

base::Result<std::unique_ptr<Client>> dial(const base::Context& ctx, std::string_view name,
                                           std::shared_ptr<const https::TLSConfig> tls,
                                           std::span<const std::string> endpoints) {
  base::Result<std::vector<URL>> urls = parseEndpoints(endpoints);
  if (!urls) return base::Fail(internal::log::NewError("{}: {}", name, urls.error().Message()));
  base::Result<std::unique_ptr<Client>> c =
      connect(ctx, std::move(tls), https::ProxyFromEnvironment(), *urls);
  if (!c)
    return base::Fail(internal::log::NewError(c.error(), "{}: failed to connect: {}", name,
                                              c.error().Message()));
  return c;
}

}  // namespace ostrel::hsm
