/*
 * Answers the administrator's restart requests and hands the restart itself to the hook and
 * callbacks registered with the server. A request passes the identity check and then canRestart;
 * unless it names "self", the other members are asked next. Only when none of them failed does the
 * answer go out and restartSoon run. hookMu_ guards the hook and the callback list.
 */
#include "kms/restart_handler.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "internal/cluster/client.h"
#include "internal/cluster/state.h"
#include "internal/log/log.h"
#include "internal/sys/platform.h"
#include "kms/query.h"
#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {

namespace api = internal::api;

bool Server::restartSoon() {
  std::function<base::Error()> hook;
  std::vector<std::function<void()>> callbacks;
  {
    // Copies are taken so that the lock is free again before any of them runs.
    std::lock_guard lock(hookMu_);
    hook = restart_;
    callbacks = onRestart_;
  }
  if (!hook && callbacks.empty()) return false;
  // Each on a task of its own: the restart closes this server, which waits
  // for the request that asked for it.
  for (auto& cb : callbacks) std::thread(std::move(cb)).detach();
  if (hook)
    std::thread([hook = std::move(hook)] {
      if (base::Error err = hook()) internal::log::Errorf("failed to restart: {}", err.Message());
    }).detach();
  return true;
}

bool Server::canRestart() const {
  std::lock_guard lock(hookMu_);
  return restart_ || !onRestart_.empty();
}

void restartHandler::ServeAPI(api::Request& req) {
  if (!s_.isAdmin(req.Identity)) {
    req.Error(sdk::kms::ErrAccessDenied);
    return;
  }
  if (!s_.canRestart()) {
    req.Failf(501, "restarting the server process not supported on {}", internal::sys::OS());
    return;
  }
  // Presence alone counts: "?self" yields an empty string, which is still a value. A query that
  // does not parse yields nullopt and means the whole cluster.
  if (!queryValue(req->URL.RawQuery, "self")) {
    internal::cluster::State& st = s_.clusterState();
    std::vector<internal::cluster::Addr> others;
    {
      // The addresses are copied so that the state lock is not held during the network calls
      // below.
      std::shared_lock lock(st);
      for (const auto& [id, addr] : st.Cluster().Nodes())
        if (id != st.ID()) others.push_back(addr);
    }
    std::vector<std::string> failed;
    // A failing member does not end the loop, so those after it are still asked.
    for (const auto& addr : others)
      if (base::Error err = st.Client()->Restart(req->Context, addr))
        failed.push_back(fmt::format("'{}': {}", addr.String(), err.Message()));
    // After a failure this node keeps running, while the members that accepted may already be
    // restarting.
    if (!failed.empty()) {
      req.Failf(500, "failed to restart {}", fmt::join(failed, ", "));
      return;
    }
  }
  // The answer goes out before the restart replaces the process.
  req.Response->Header().set("Content-Length", "0");
  req.Response->WriteHeader(200);
  req.Response->Flush();
  s_.restartSoon();
}

}  // namespace ostrel::kms
