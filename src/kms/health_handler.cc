/*
 * Answers liveness, readiness and metrics requests from the shared cluster state. Liveness looks
 * at nothing; the other two copy what they need under the state's shared lock and reply after
 * releasing it. Metrics refreshes the leaderless gauge just before the exposition is written, so
 * its value is worked out at each scrape.
 */
#include "kms/health_handler.h"

#include <mutex>
#include <shared_mutex>

#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "kms/query.h"
#include "kms/server.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;

// Writes the exposition straight to the response.
class responseOut final : public base::Writer {
 public:
  explicit responseOut(api::ResponseWriter& w) : w_(w) {}
  base::Error Write(std::span<const uint8_t> data) override { return w_.Write(data); }

 private:
  api::ResponseWriter& w_;
};

void empty(api::Request& req, int status) {
  req.Response->Header().set("Cache-Control", "no-cache");
  req.Reply(status, {});
}

}  // namespace

void healthHandler::IsLive(api::Request& req) { empty(req, 200); }

void healthHandler::IsReady(api::Request& req) {
  bool ready = true;
  // The presence of "write" decides, not its value: "write=no" asks for the leader and quorum
  // check too.
  if (queryValue(req->URL.RawQuery, "write")) {
    internal::cluster::State& st = s_.clusterState();
    std::shared_lock lock(st);
    ready = st.LeaderID() >= 0 &&
            static_cast<int64_t>(st.Cluster().size()) >= static_cast<int64_t>(st.MinWriteQuorum());
  }
  empty(req, ready ? 200 : 503);
}

void healthHandler::Metrics(api::Request& req) {
  internal::cluster::State& st = s_.clusterState();
  int64_t leader;
  base::Time started, last;
  {
    std::shared_lock lock(st);
    leader = st.LeaderID();
    started = st.StartedAt();
    last = st.LastHeartbeat();
  }
  double leaderless = 0;
  // Before the first heartbeat the time runs from the node's start. With a leader known, or no
  // start time set, the gauge goes to 0.
  if (leader < 0 && !started.IsZero()) {
    base::Duration d = base::Since(last.IsZero() ? started : last);
    leaderless = std::chrono::duration<double>(d).count();
  }
  s_.metrics().ConsLeaderlessDuration->With({}).Set(leaderless);

  req.Response->Header().set("Content-Type",
                             "application/openmetrics-text; version=1.0.0; charset=utf-8");
  req.Response->WriteHeader(200);
  responseOut out(*req.Response);
  // The status 200 is already set, so a failed write can only be logged.
  if (auto n = s_.metrics().WriteTo(out); !n)
    internal::log::Debugf("failed to write metrics: {}", n.error().Message());
}

}  // namespace ostrel::kms
