// The command endpoint: who the caller is, the vetted batch of command
// frames, and the run of each command through the dispatch table.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/api/request.h"
#include "internal/api/route.h"
#include "kms/access.h"
#include "kms/dispatch.h"
#include "sdk/kms/cmds/command.h"

namespace ostrel::kms {

class Server;

// Most bytes of the answer to one batch.
inline constexpr size_t kMaxResponseSize = 16777216;

// A decoded batch: codes and values in frame order, of equal length.
struct commandBatch {
  std::vector<sdk::kms::cmds::Command> cmds;
  std::vector<std::unique_ptr<decoded>> values;
};

// Bound to a node; owns no state, so one serves every request at once.
class kmsHandler final : public internal::api::Handler {
 public:
  explicit kmsHandler(Server& s, const dispatchTable& table = commandTable())
      : s_(s), table_(table) {}

  void ServeAPI(internal::api::Request& req) override { Handle(req); }
  void Handle(internal::api::Request& req);

  // The caller's rights in req.Enclave: everything for the administrator;
  // otherwise the stored identity's, 403 when there is none.
  base::Result<accessInfo> authenticate(internal::api::Request& req) const;
  // Reads the body and vets the whole batch: frames, batch rules, the
  // enclave, codes served, and the policy of a User caller.
  base::Result<commandBatch> decodeCommands(internal::api::Request& req,
                                            const accessInfo& access) const;

 private:
  Server& s_;
  const dispatchTable& table_;
};

// The frame walk of decodeCommands over a body already read: enclave is the
// request's, admin whether the caller is the node's administrator.
base::Result<commandBatch> decodeFrames(std::span<const uint8_t> body, const dispatchTable& table,
                                        std::string_view enclave, bool admin,
                                        const accessInfo& access, const mtls::Identity& caller);

// The policy test of a User caller for one decoded command: none, or 403
// "access denied: insufficient permissions".
base::Error verifyUserAccess(sdk::kms::cmds::Command cmd, const decoded& value,
                             const accessInfo& access, const mtls::Identity& caller);

}  // namespace ostrel::kms
