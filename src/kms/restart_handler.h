// "/v1/debug/restart": a fresh run of this node's process, or of every
// member's, for the administrator.
#pragma once

#include "internal/api/route.h"

namespace ostrel::kms {

class Server;

class restartHandler final : public internal::api::Handler {
 public:
  explicit restartHandler(Server& s) : s_(s) {}
  // With "?self" this node alone; without, every other member first (by the
  // peer client), then this node. 501 while nothing can restart the process.
  void ServeAPI(internal::api::Request& req) override;

 private:
  Server& s_;
};

}  // namespace ostrel::kms
