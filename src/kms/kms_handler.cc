/*
 * Serves one request that carries a batch of command frames. Handle takes the enclave from the
 * path, has authenticate find the caller's rights and decodeCommands vet the batch, then runs the
 * commands in frame order. Vetting covers the complete batch before the first command runs, and
 * its rules leave either a single write or reads of one class. The operations append to one shared
 * buffer, which is sent only after the last has succeeded, so a failure midway drops the answers
 * gathered so far.
 */
#include "kms/kms_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "base/escape.h"
#include "internal/api/body.h"
#include "internal/api/client.h"
#include "internal/assert/assert.h"
#include "internal/log/log.h"
#include "internal/pool/pool.h"
#include "kms/names.h"
#include "kms/cluster_ops.h"
#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace cmds = sdk::kms::cmds;
namespace log = internal::log;
namespace pool = internal::pool;

constexpr std::string_view kPathPrefix = "/v1/kms/";
// The answer buffer's size hint: per command, and at most.
constexpr size_t kAnswerHintPerCommand = 256;
// Also caps the first size of the body buffer in decodeCommands. For answers it takes over at 3907
// commands, as 3907 * 256 is 1000192.
constexpr size_t kMaxAnswerHint = 1'000'000;

base::Error badRequest(std::string message) { return sdk::kms::Error(400, std::move(message)); }

base::Error invalidEnclave(std::string_view name) {
  return badRequest(
      fmt::format("enclave name '{}' is too long or contains invalid characters",
                  base::EscapeShort(name)));
}

// Answers err: an API error with its own status and text; anything else is
// logged with the request and answered 500 without its text.
void answerError(api::Request& req, const base::Error& err) {
  if (auto api_err = api::IsError(err)) {
    req.Fail(api_err->Status(), api_err->Message());
    return;
  }
  log::Error(err.Message() + logSuffix(req));
  req.Fail(500, "internal server error");
}

}  // namespace

void kmsHandler::Handle(api::Request& req) {
  const std::string& path = req->URL.Path;
  // "/v1/kms/app" gives "app" and "/v1/kms/" gives an empty name; "/v1/kms" does not match and
  // leaves req.Enclave as it was.
  if (path.size() >= kPathPrefix.size() && path.starts_with(kPathPrefix))
    req.Enclave = path.substr(kPathPrefix.size());

  auto access = authenticate(req);
  if (!access) {
    // Marked before answerError writes the reply, as the mark applies to that same response.
    if (req->Version < 20) api::CloseAfterReply(*req.Response);
    answerError(req, access.error());
    return;
  }
  auto batch = decodeCommands(req, *access);
  if (!batch) {
    answerError(req, batch.error());
    return;
  }
  // The loop below indexes both lists with one i, so they must be equally long.
  internal::assert::Always(batch->cmds.size() == batch->values.size());

  // Answers hold plaintexts and data keys; bodies plaintexts and keys.
  pool::Buffer out(std::min(kAnswerHintPerCommand * batch->cmds.size(), kMaxAnswerHint), true);
  // A copy: the request may be given another context while it is served.
  const base::Context ctx = req->Context;
  for (size_t i = 0; i < batch->cmds.size(); ++i) {
    // Looked at between commands, not during one. Since a write is alone in its batch, a stop here
    // never falls between two writes.
    if (ctx.Done()) {
      req.Fail(503, "request canceled or timed out");
      return;
    }
    // decodeFrames has already found this code in the same table, so a null here would mean that
    // batch and table disagree.
    const operation* op = table_.find(batch->cmds[i].Code());
    internal::assert::Always(op != nullptr);
    opCall call{s_, req, *access, ctx, *out};
    if (base::Error err = op->run(call, *batch->values[i])) {
      answerError(req, err);
      return;
    }
    // Tested after each command, so out can pass the limit by what one command appended, but no
    // further command runs then. Exactly 16777216 bytes still pass.
    if (out->size() > kMaxResponseSize) {
      req.Failf(413, "response too large: exceeds {} bytes", kMaxResponseSize);
      return;
    }
  }
  req.Reply(200, *out);
}

base::Result<accessInfo> kmsHandler::authenticate(api::Request& req) const {
  // The administrator passes without a lookup and with any enclave name, even an empty one;
  // decodeFrames judges the name later, once the first command's class is known.
  if (s_.isAdmin(req.Identity)) {
    accessInfo info;
    info.admin = true;
    return info;
  }
  if (req.Enclave.empty()) return base::Fail(sdk::kms::ErrAccessDenied);
  if (!validName(req.Enclave)) return base::Fail(invalidEnclave(req.Enclave));
  internal::cluster::State& state = s_.clusterState();
  // Held while getAccessInfo reads the database; the name checks above need no lock.
  std::shared_lock lock(state);
  return getAccessInfo(*state.DB(), req.Enclave, req.Identity);
}

base::Result<commandBatch> kmsHandler::decodeCommands(api::Request& req,
                                                      const accessInfo& access) const {
  const int64_t length = req->ContentLength;
  // Two bytes hold a command code, the least that can be looked at. A negative length is refused
  // here too, before it is cast to a size.
  if (length < 2) return base::Fail(badRequest("invalid response body: command is malformed"));
  // The route caps the length; the buffer grows as bytes really arrive.
  pool::Buffer body(static_cast<size_t>(std::min<int64_t>(length, kMaxAnswerHint)), true);
  if (base::Error err = api::readFull(*req->Body, length, *body))
    return base::Fail(badRequest(err.Message()));

  return decodeFrames(*body, table_, req.Enclave, s_.isAdmin(req.Identity), access, req.Identity);
}

base::Result<commandBatch> decodeFrames(std::span<const uint8_t> body, const dispatchTable& table,
                                        std::string_view enclave, bool admin,
                                        const accessInfo& access, const mtls::Identity& caller) {
  commandBatch batch;
  std::span<const uint8_t> rest = body;
  cmds::Command first;
  while (!rest.empty()) {
    const size_t n = batch.cmds.size();
    // A single byte cannot hold the two-byte code. The number in the message counts from zero: a
    // stray byte after two frames is "command 2".
    if (rest.size() == 1) {
      if (n == 0) return base::Fail(badRequest("command is malformed"));
      return base::Fail(badRequest(fmt::format("command {} is malformed", n)));
    }
    // The code is sent high byte first: the bytes 0 and 103 give 103.
    const cmds::Command cmd(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
    if (n == 0) {
      first = cmd;
      // The first frame fixes the class of the batch; the rules below keep
      // every later one in it.
      if (cmd.IsCluster()) {
        // Comes before the administrator test, so a member who names an enclave gets this 400 and
        // not the 403.
        if (!enclave.empty())
          return base::Fail(badRequest("enclave specified for cluster command"));
        if (!admin) return base::Fail(sdk::kms::ErrAccessDenied);
      } else {
        if (enclave.empty()) return base::Fail(badRequest("no enclave provided"));
        if (!validName(enclave)) return base::Fail(invalidEnclave(enclave));
      }
    } else if (cmd.IsWrite()) {
      return base::Fail(badRequest("request contains multiple write commands"));
    } else if (first.IsWrite()) {
      return base::Fail(badRequest("request contains read and write commands"));
    } else if (cmd.IsCluster() != first.IsCluster()) {
      return base::Fail(badRequest("request contains cluster and enclave commands"));
    }

    const operation* op = table.find(cmd.Code());
    if (!op) return base::Fail(badRequest(fmt::format("command '{}' not supported", cmd.Code())));

    std::unique_ptr<decoded> value;
    auto after = op->decode(rest, value);
    if (!after) {
      const base::Error& err = after.error();
      // Enclave commands keep the status of an API error from decoding; for cluster commands it
      // becomes a 400 with the same text.
      if (!first.IsCluster() && api::IsError(err)) return base::Fail(err);
      return base::Fail(badRequest(err.Message()));
    }
    // A frame is at least its header: the walk always moves on.
    internal::assert::Always(after->size() < rest.size());
    rest = *after;

    // The test needs the decoded value, so it follows decoding. One refused command refuses the
    // batch, including those that passed before it.
    if (!admin && access.privilege == sdk::kms::Privilege::User) {
      if (base::Error err = verifyUserAccess(cmd, *value, access, caller))
        return base::Fail(std::move(err));
    }
    batch.cmds.push_back(cmd);
    batch.values.push_back(std::move(value));
  }
  return batch;
}

}  // namespace ostrel::kms
