// The peer endpoints: what other nodes send with the peer client.
#pragma once

#include "internal/api/request.h"

namespace ostrel::kms {

class Server;

// Admits peers alone (a caller holding one of this node's node keys), then
// hands the message to the consensus state or the server. Thread-safe.
class rpcHandler {
 public:
  explicit rpcHandler(Server& s) : s_(s) {}

  void Replicate(internal::api::Request& req);
  void Status(internal::api::Request& req);
  void Vote(internal::api::Request& req);
  void Forward(internal::api::Request& req);
  void Restart(internal::api::Request& req);

 private:
  bool admitted(internal::api::Request& req);
  // Reads the body into msg; false after answering a failure.
  bool decode(internal::api::Request& req, google::protobuf::Message& msg, bool log_api_errors);
  // An empty 200 answer.
  static void ok(internal::api::Request& req);

  Server& s_;
};

}  // namespace ostrel::kms
