// The client's endpoint load balancer: a Transport that picks a random
// endpoint that is not suspended, and on a transport failure suspends that
// endpoint and sends the same request to the next ones in list order. With a
// probe, a background prober brings suspended endpoints back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::sdk::kms::internal::https {

// Whether a failed attempt may move on to another endpoint: not when there is
// no error, when ctx has ended, or when err is (or wraps) a cancellation.
bool isRetryable(const base::Context& ctx, const base::Error& err);

// Drains a few bytes of an abandoned response, so that its connection can be
// reused, and closes its body. Nothing for a response without a body.
void closeResponseBody(Response& resp);

// Thread-safe: any number of requests may use one balancer at once. The host
// list, the suspension table and the prober flag are guarded by one
// reader-writer lock; the inner transport and the probe run without it.
// Destroying the balancer stops its prober (cancelling running probes) and
// waits for it.
class LoadBalancer final : public Transport {
 public:
  using Clock = std::chrono::steady_clock;
  // Checks one endpoint; no error means it is alive.
  using ProbeFunc = std::function<base::Error(const base::Context&, const std::string& host)>;

  struct Options {
    // Performs one exchange with the host named in the request's URL.
    std::shared_ptr<https::Transport> Transport{};
    // Host and port without scheme, in configured order; may hold duplicates.
    std::vector<std::string> Hosts{};
    // How long a suspended endpoint stays suspended without a probe; 0 or
    // less: 30 seconds.
    base::Duration Timeout{0};
    ProbeFunc Probe{};
    // Pause between probe cycles and time limit of each probe; 0 or less: 5 s.
    base::Duration ProbeInterval{0};
    // Read by no operation.
    int Retry = 0;
    // The clock and the random source (uniform in [0, n)); defaults: the
    // steady clock and a per-thread pseudo-random generator.
    std::function<Clock::time_point()> Now{};
    std::function<size_t(size_t n)> Rand{};
  };

  explicit LoadBalancer(Options opts);
  ~LoadBalancer() override;
  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  // An endpoint for a balanced request, or "https: no hosts provided".
  base::Result<std::string> Host() const;

  struct Target {
    https::URL URL;        // the endpoint's URL joined with the path elements
    std::string Endpoint;  // the endpoint with "https://" in front
  };
  // Host with "https://" in front and the escaped path elements joined to it.
  base::Result<Target> URL(std::span<const std::string_view> elems) const;

  // Sends req to its URL's host; on a retryable failure suspends that host and
  // tries the following endpoints that are not suspended. Returns the last
  // attempt's result, errors unchanged. A request whose body is a stream has
  // read it already and is not sent again.
  base::Result<Response> RoundTrip(Request& req) override;

  // A copy of the host list.
  std::vector<std::string> Hosts() const;
  // Appends host to the list.
  void AddHost(std::string host);
  // Removes every entry equal to host.
  void RemoveHost(std::string_view host);

  int Retry() const { return retry_; }

  // Marks host suspended now; starts the prober when there is a probe and none
  // runs.
  void suspend(const std::string& host);
  void resume(const std::string& host);
  bool isSuspended(const std::string& host, Clock::time_point now) const;
  // Whether the prober runs.
  bool probing() const;

 private:
  bool isSuspendedLocked(const std::string& host, Clock::time_point now) const;
  std::vector<std::string> suspendedHosts();
  void probeHosts();

  const std::shared_ptr<https::Transport> inner_;
  const base::Duration suspendFor_;
  const ProbeFunc probe_;
  const base::Duration probeInterval_;
  const int retry_;
  const std::function<Clock::time_point()> now_;
  const std::function<size_t(size_t)> rand_;
  // Ends when the balancer is destroyed; probes run under it.
  const base::Context life_;

  mutable std::shared_mutex mu_;
  std::vector<std::string> hosts_;
  std::unordered_map<std::string, Clock::time_point> timeout_;
  bool probing_ = false;
  bool closed_ = false;
  std::thread prober_;
};

}  // namespace ostrel::sdk::kms::internal::https
