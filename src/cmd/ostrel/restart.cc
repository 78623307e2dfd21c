/*
 * Ends one run of the node by cancelling a child of its context, then execs the binary or, when
 * that fails, sets up a fresh child for the next run.
 */
#include "cmd/ostrel/restart.h"

#include "internal/log/log.h"
#include "internal/sys/process.h"

namespace ostrel::cmd {

namespace log = internal::log;

processRestarter::processRestarter(const base::Context& node)
    : node_(node), run_(base::Context::WithCancel(node)) {}

base::Context processRestarter::Context() const {
  std::lock_guard lock(mu_);
  return run_;
}

base::Error processRestarter::Request() {
  // The node stays up when there is nothing to run afresh.
  if (base::Error err = internal::sys::ExecutableError()) {
    const auto& args = internal::sys::Args();
    return base::Errorf("failed to lookup binary {}: {}", args.empty() ? "" : args[0], err);
  }
  std::lock_guard lock(mu_);
  requested_ = true;
  run_.Cancel();
  return {};
}

bool processRestarter::Requested() const {
  std::lock_guard lock(mu_);
  // Shutdown wins over a pending restart: once the node's context is done, this is false even with
  // requested_ set.
  return requested_ && !node_.Done();
}

void processRestarter::Exec() {
  base::Error err = internal::sys::ExecSelf();
  log::Errorf("failed to restart server: {}", err);
  std::lock_guard lock(mu_);
  requested_ = false;
  // A canceled context stays canceled, so the next run needs a new one.
  run_ = base::Context::WithCancel(node_);
}

}  // namespace ostrel::cmd
