// "/v1/db": backups of the state database (GET) and restores of a lone node's
// database (PUT), which is also how a leader seeds a joining node.
#pragma once

#include "internal/api/route.h"

namespace ostrel::kms {

class Server;

// Thread-safe; several backups may run at once.
class dbHandler final : public internal::api::Handler {
 public:
  explicit dbHandler(Server& s) : s_(s) {}
  void ServeAPI(internal::api::Request& req) override;

 private:
  // GET, for the administrator.
  void read(internal::api::Request& req);
  // PUT, for the administrator or a peer.
  void write(internal::api::Request& req);

  Server& s_;
};

}  // namespace ostrel::kms
