// Walks arbitrary bytes as a command batch with the node's dispatch table.
// The first input byte picks the caller (administrator, Admin or a User with
// a policy) and whether the path names an enclave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kms/kms_handler.h"
#include "sdk/kms/error.h"

namespace kms = ostrel::kms;
namespace cmds = ostrel::sdk::kms::cmds;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const kms::accessInfo& userAccess() {
  static const kms::accessInfo* a = [] {
    auto* a = new kms::accessInfo;
    a->privilege = ostrel::sdk::kms::Privilege::User;
    for (const cmds::CommandInfo& c : cmds::Commands()) a->policy.Allow[c.cmd] = {"a*"};
    a->policy.Deny[cmds::kKeyDecrypt] = {"ab*"};
    return a;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> body(data + 1, size - 1);
  const bool admin = mode & 1;
  kms::accessInfo admin_access;
  admin_access.admin = admin;
  admin_access.privilege = ostrel::sdk::kms::Privilege::Admin;
  const kms::accessInfo& access = (mode & 2) ? userAccess() : admin_access;
  const std::string_view enclave = (mode & 4) ? "app" : "";
  auto batch = kms::decodeFrames(body, kms::commandTable(), enclave, admin, access, {});
  if (!batch) {
    // Every refusal is an API error the client can read.
    const auto* e = ostrel::sdk::kms::AsError(batch.error());
    check(e != nullptr && e->Status() >= 400 && e->Status() < 500 && !e->Message().empty());
    return 0;
  }
  // A good batch is one write alone, or reads of one class.
  check(batch->cmds.size() == batch->values.size());
  for (size_t i = 0; i < batch->cmds.size(); ++i) {
    check(batch->values[i] != nullptr);
    if (i > 0) {
      check(!batch->cmds[i].IsWrite() && !batch->cmds[0].IsWrite());
      check(batch->cmds[i].IsCluster() == batch->cmds[0].IsCluster());
    }
  }
  if (!batch->cmds.empty())
    check(batch->cmds[0].IsCluster() ? enclave.empty() && admin : !enclave.empty());
  return 0;
}
