#include "cmd/ostrel/restart.h"

#include "internal/log/log.h"

namespace ostrel::cmd {

namespace log = internal::log;

processRestarter::processRestarter(const base::Context& node)
    : node_(node), run_(base::Context::WithCancel(node)) {}

base::Context processRestarter::Context() const {
  std::lock_guard lock(mu_);
  return run_;
}

base::Error processRestarter::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  run_.Cancel();
  return {};
}

bool processRestarter::Requested() const {
  std::lock_guard lock(mu_);
  return requested_ && !node_.Done();
}

void processRestarter::Exec() {
  log::Error("failed to restart server: restarting the server process is not supported");
  std::lock_guard lock(mu_);
  requested_ = false;
  run_ = base::Context::WithCancel(node_);
}

}  // namespace ostrel::cmd
