// Test access to a client's transport and balancer.
#pragma once

#include "sdk/kms/client.h"

namespace ostrel::sdk::kms {

struct clientTestPeer {
  static internal::https::LoadBalancer& lb(Client& c) { return *c.lb_; }
  static internal::https::Transport& direct(Client& c) { return *c.direct_; }
  static base::Error live(Client& c, const base::Context& ctx, const std::string& host) {
    return c.live(ctx, host);
  }
};

}  // namespace ostrel::sdk::kms
