/*
 * Spreads requests over a list of hosts and steers around those that failed. Host and URL pick a
 * starting host at random; RoundTrip sends through the inner transport and, after a retryable
 * failure, suspends the host and walks on through the list. A suspension ends after a fixed time
 * or, when a probe is configured, once a background thread has probed the host successfully. The
 * host list, the suspensions and the prober's state share mu_, which is not held during network
 * calls, probes or joins.
 */
#include "sdk/kms/internal/https/load_balancer.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace ostrel::sdk::kms::internal::https {
namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr base::Duration kDefaultProbeInterval = std::chrono::seconds(5);
// Bytes of an abandoned body read so that its connection stays reusable.
constexpr size_t kDrainLimit = 2048;

// One generator per thread, because Host calls this under a shared lock and several threads may
// draw at once. n must not be 0: n - 1 would wrap around.
size_t defaultRand(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace

// An ended caller context rules out a retry even when the error itself looks like a network
// failure, since a further attempt would run under the same context.
bool isRetryable(const base::Context& ctx, const base::Error& err) {
  if (!err) return false;
  if (ctx.Err()) return false;
  return !base::Is(err, base::Canceled());
}

void closeResponseBody(Response& resp) {
  if (!resp.Body) return;
  // A body declared longer than the limit is closed at once, as draining could not reach its end.
  // One of unknown length gets the benefit of the doubt, up to 2048 bytes.
  if (resp.ContentLength < 0 || resp.ContentLength <= static_cast<int64_t>(kDrainLimit)) {
    uint8_t buf[kDrainLimit];
    size_t left = kDrainLimit;
    while (left > 0) {
      base::Result<size_t> n = resp.Body->Read(std::span<uint8_t>(buf, left));
      if (!n || *n == 0) break;
      left -= *n;
    }
  }
  resp.Body->Close();
}

LoadBalancer::LoadBalancer(Options opts)
    : inner_(std::move(opts.Transport)),
      suspendFor_(opts.Timeout > base::Duration::zero() ? opts.Timeout : kDefaultTimeout),
      probe_(std::move(opts.Probe)),
      probeInterval_(opts.ProbeInterval > base::Duration::zero() ? opts.ProbeInterval
                                                                 : kDefaultProbeInterval),
      retry_(opts.Retry),
      now_(opts.Now ? std::move(opts.Now) : [] { return Clock::now(); }),
      rand_(opts.Rand ? std::move(opts.Rand) : defaultRand),
      life_(base::Context::WithCancel(base::Context::Background())),
      hosts_(std::move(opts.Hosts)) {}

LoadBalancer::~LoadBalancer() {
  std::thread prober;
  {
    // Setting closed_ under the lock keeps suspend from starting another prober after this one is
    // taken out. The join happens after the lock is released, because the prober needs mu_ to
    // finish its round; cancelling life_ first wakes it from its wait.
    std::unique_lock lock(mu_);
    closed_ = true;
    prober = std::move(prober_);
  }
  life_.Cancel();
  if (prober.joinable()) prober.join();
}

base::Result<std::string> LoadBalancer::Host() const {
  std::shared_lock lock(mu_);
  size_t n = hosts_.size();
  if (n == 0) return base::Fail(base::Error::New("https: no hosts provided"));
  if (n == 1) return hosts_[0];
  // The modulo keeps the index in range whatever a supplied Rand returns. With n = 3 and start = 2
  // the hosts are tried as 2, 0, 1.
  size_t start = rand_(n) % n;
  Clock::time_point now = now_();
  for (size_t i = 0; i < n; ++i) {
    const std::string& h = hosts_[(start + i) % n];
    if (!isSuspendedLocked(h, now)) return h;
  }
  // With every host suspended, the randomly chosen one is still returned, so a caller gets a host
  // to try instead of an error.
  return hosts_[start];
}

base::Result<LoadBalancer::Target> LoadBalancer::URL(
    std::span<const std::string_view> elems) const {
  base::Result<std::string> host = Host();
  if (!host) return base::Fail(host.error());
  std::string base = host->starts_with("https://") ? *host : "https://" + *host;
  base::Result<https::URL> u = ParseURL(base);
  if (!u) return base::Fail(u.error());
  return Target{JoinPath(*u, elems), std::move(base)};
}

base::Result<Response> LoadBalancer::RoundTrip(Request& req) {
  base::Result<Response> r = inner_->RoundTrip(req);
  if (r || !isRetryable(req.Ctx, r.error())) return r;
  // A body stream has been read; it cannot be sent again.
  if (!req.Replayable()) return r;

  // The list may be edited meanwhile; walk the list as it was.
  std::vector<std::string> hosts;
  size_t b = 0;
  {
    std::shared_lock lock(mu_);
    auto it = std::find(hosts_.begin(), hosts_.end(), req.Url.Host);
    // A host outside the list is neither suspended nor replaced by another; its error goes
    // straight back.
    if (it == hosts_.end()) return r;
    b = static_cast<size_t>(it - hosts_.begin());
    hosts = hosts_;
  }
  suspend(req.Url.Host);
  Clock::time_point now = now_();
  size_t n = hosts.size();
  // Starts at 1 because the failed host has had its turn. With three hosts and a failure at index
  // 1, the walk visits 2 and then 0.
  for (size_t i = 1; i < n; ++i) {
    b = (b + 1) % n;
    {
      std::shared_lock lock(mu_);
      if (isSuspendedLocked(hosts[b], now)) continue;
    }
    // Changes only where the request goes. A Host header set in req.Host stays the same, and req
    // keeps the last host tried after the return.
    req.Url.Host = hosts[b];
    r = inner_->RoundTrip(req);
    if (r || !isRetryable(req.Ctx, r.error())) return r;
    suspend(hosts[b]);
  }
  // The last failure, or the first one when the other hosts were all suspended.
  return r;
}

std::vector<std::string> LoadBalancer::Hosts() const {
  std::shared_lock lock(mu_);
  return hosts_;
}

void LoadBalancer::AddHost(std::string host) {
  std::unique_lock lock(mu_);
  hosts_.push_back(std::move(host));
}

void LoadBalancer::RemoveHost(std::string_view host) {
  std::unique_lock lock(mu_);
  std::erase(hosts_, host);
}

void LoadBalancer::suspend(const std::string& host) {
  std::thread finished;
  {
    std::unique_lock lock(mu_);
    // A further failure overwrites the time, so the suspension period starts again.
    timeout_[host] = now_();
    if (probe_ && !probing_ && !closed_) {
      probing_ = true;
      // An earlier prober has cleared the flag and is ending, or has ended.
      finished = std::move(prober_);
      prober_ = std::thread([this] { probeHosts(); });
    }
  }
  if (finished.joinable()) finished.join();
}

void LoadBalancer::resume(const std::string& host) {
  std::unique_lock lock(mu_);
  timeout_.erase(host);
}

bool LoadBalancer::isSuspended(const std::string& host, Clock::time_point now) const {
  std::shared_lock lock(mu_);
  return isSuspendedLocked(host, now);
}

bool LoadBalancer::probing() const {
  std::shared_lock lock(mu_);
  return probing_;
}

// The caller holds mu_, shared or exclusive. Without a probe, an expired entry stays in the map
// and simply stops counting: with 30 seconds, a host is still suspended at exactly 30 and usable
// right after.
bool LoadBalancer::isSuspendedLocked(const std::string& host, Clock::time_point now) const {
  auto it = timeout_.find(host);
  if (it == timeout_.end()) return false;
  if (probe_) return true;  // only a successful probe ends it
  return now - it->second <= suspendFor_;
}

std::vector<std::string> LoadBalancer::suspendedHosts() {
  std::unique_lock lock(mu_);
  std::vector<std::string> hosts;
  // Finding nothing to do and clearing probing_ must happen under one lock. Otherwise a host
  // suspended in between would see a prober still running, start none, and never be probed.
  if (timeout_.empty() || closed_) {
    probing_ = false;
    return hosts;
  }
  hosts.reserve(timeout_.size());
  for (const auto& [host, at] : timeout_) hosts.push_back(host);
  return hosts;
}

// Probes at once, then again one interval after each round has finished. The hosts of a round are
// probed in parallel, each with a context limited to one interval, so a slow host does not use up
// the time of the others.
void LoadBalancer::probeHosts() {
  const base::Duration d = probeInterval_;
  for (;;) {
    std::vector<std::string> hosts = suspendedHosts();
    if (hosts.empty()) return;
    std::vector<std::thread> probes;
    probes.reserve(hosts.size());
    for (std::string& host : hosts) {
      probes.emplace_back([this, d, host = std::move(host)] {
        // Derived from life_, so destroying the balancer also cancels probes under way.
        base::Context ctx = base::Context::WithTimeout(life_, d);
        base::Error err = probe_(ctx, host);
        ctx.Cancel();
        if (!err) resume(host);
      });
    }
    for (std::thread& t : probes) t.join();
    if (life_.WaitFor(d)) return;  // the balancer is being destroyed
  }
}

}  // namespace ostrel::sdk::kms::internal::https
