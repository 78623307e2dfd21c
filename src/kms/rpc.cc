/*
 * Answers the requests that nodes send each other. Each handler checks the caller with admitted
 * first, and those that carry a message read it with decode; both helpers write the failure answer
 * themselves, so a handler must return at once when they give false. The message then goes to the
 * cluster state, whose error becomes the answer, or else ok sends an empty 200.
 */
#include "kms/rpc.h"

#include "internal/api/client.h"
#include "internal/db/change.h"
#include "internal/log/log.h"
#include "internal/sys/platform.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace log = internal::log;

}  // namespace

bool rpcHandler::admitted(api::Request& req) {
  if (s_.isPeer(req.Identity)) return true;
  req.Error(sdk::kms::ErrAccessDenied);
  return false;
}

// API errors go back to the caller as they are, and are logged only on request, as Vote does. Any
// other read error is logged in full while the caller gets a plain 400.
bool rpcHandler::decode(api::Request& req, google::protobuf::Message& msg, bool log_api_errors) {
  base::Error err = req.ReadMessage(msg);
  if (!err) return true;
  if (api::IsError(err)) {
    if (log_api_errors) log::Error(err.Message());
    req.Error(err);
    return false;
  }
  log::Error(err.Message() + logSuffix(req));
  req.Fail(400, "failed to decode request body");
  return false;
}

void rpcHandler::ok(api::Request& req) {
  // Set before WriteHeader, which sends the headers off.
  req.Response->Header().set("Content-Length", "0");
  req.Response->WriteHeader(200);
}

void rpcHandler::Replicate(api::Request& req) {
  if (!admitted(req)) return;
  pellmor::kms::rpc::ReplicateRequest msg;
  if (!decode(req, msg, false)) return;
  if (base::Error err = s_.clusterState().Replicate(msg)) {
    req.Error(err);
    return;
  }
  ok(req);
  if (msg.cluster().empty()) return;
  // The state has already accepted the message here, so an unknown type merely raises no signal.
  // An accepted AddNode with a non-empty cluster gives SignalNodeAdded.
  if (auto change = internal::db::ChangeTypeOf(msg.type())) {
    if (change->Type() == internal::db::AddNode::kType) s_.notify(SignalNodeAdded);
    if (change->Type() == internal::db::RemoveNode::kType) s_.notify(SignalNodeRemoved);
  }
}

void rpcHandler::Status(api::Request& req) {
  if (!admitted(req)) return;
  auto status = s_.status();
  if (!status) {
    log::Error(status.error().Message() + logSuffix(req));
    req.Fail(500, "failed to read server status");
    return;
  }
  req.ReplyMessage(200, &*status);
}

void rpcHandler::Vote(api::Request& req) {
  if (!admitted(req)) return;
  pellmor::kms::rpc::VoteRequest msg;
  if (!decode(req, msg, true)) return;
  if (base::Error err = s_.clusterState().Vote(msg)) {
    req.Error(err);
    return;
  }
  ok(req);
}

void rpcHandler::Forward(api::Request& req) {
  if (!admitted(req)) return;
  pellmor::kms::rpc::ForwardRequest msg;
  if (!decode(req, msg, false)) return;
  auto change = internal::db::ChangeTypeOf(msg.type());
  if (!change) {
    req.Failf(400, "change type '{}' is unknown", msg.type());
    return;
  }
  if (!change->Message().ParseFromString(msg.change())) {
    req.Failf(400, "failed to decode change: {}", "proto: cannot parse invalid wire-format data");
    return;
  }
  if (base::Error err = s_.clusterState().Apply(*change)) {
    req.Error(err);
    return;
  }
  ok(req);
}

void rpcHandler::Restart(api::Request& req) {
  if (!admitted(req)) return;
  // Checked before the 200 is sent, because a refusal could no longer be reported afterwards.
  if (!s_.canRestart()) {
    req.Failf(501, "restarting the server process not supported on {}", internal::sys::OS());
    return;
  }
  // The answer goes out first: the restart may replace the process.
  ok(req);
  req.Response->Flush();
  s_.restartSoon();
}

}  // namespace ostrel::kms
