// The enclave commands: create, delete, status and the paged listing.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <shared_mutex>

#include "base/escape.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/log/log.h"
#include "internal/protobuf/marshal.h"
#include "key/secret_key.h"
#include "kms/dispatch.h"
#include "kms/list_page.h"
#include "kms/names.h"
#include "kms/server.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/error.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace log = internal::log;
namespace pb = ::varrok::kms;

// Overwrites the enclave key that a metadata record holds, before the record
// is freed.
void wipeKey(pellmor::kms::Enclave& e) {
  // The early return matters because mutable_key() would create an empty key message in a record
  // that has none.
  if (!e.has_key()) return;
  // This points at the string inside the record, so the wipe hits the record's own bytes and not a
  // copy.
  std::string& k = *e.mutable_key()->mutable_key();
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
}

// Wipes a record's enclave key when it goes out of scope.
struct keyWiper {
  // Held by reference, so the record must be declared before its wiper: locals are destroyed in
  // reverse order, and the wipe then runs while the record still exists.
  pellmor::kms::Enclave& e;
  ~keyWiper() { wipeKey(e); }
};

base::Error checkEnclaveName(std::string_view name) { return checkName("enclave name", name); }

// Fills a change with the name, a fresh key, the time and the caller's identity, then applies it.
// No lookup for a duplicate is made here; a name already taken comes back as the error of Apply.
base::Error createEnclave(opCall& call, const sdk::kms::CreateEnclaveRequest& req) {
  if (base::Error err = checkEnclaveName(req.Name)) return err;
  // Always AES256: the enclave key must not depend on the processor.
  auto k = key::GenerateSecretKey(key::SecretKeyType::AES256);
  if (!k) {
    log::Errorf("Failed to generate enclave key: {}", k.error().Message());
    return sdk::kms::Error(500, "failed to generate enclave key");
  }
  internal::db::CreateEnclave change;
  change.Msg.set_name(req.Name);
  pellmor::kms::Enclave& e = *change.Msg.mutable_enclave();
  // Set up before the key is marshaled, so the key bytes are wiped on the failure path too. On
  // success the wipe runs only after Apply has returned, so Apply still sees the key.
  keyWiper wipe{e};
  if (base::Error err = k->MarshalPB(*e.mutable_key())) {
    // The cause goes to the log only; the client gets a general 500.
    log::Errorf("Failed to marshal enclave key: {}", err.Message());
    return sdk::kms::Error(500, "failed to generate enclave key");
  }
  *e.mutable_createdat() = internal::protobuf::Time(base::Time::Now());
  e.set_createdby(call.req.Identity.String());
  return call.server.clusterState().Apply(change);
}

// Does not check first that the enclave exists; an unknown name is reported through the error of
// Apply.
base::Error deleteEnclave(opCall& call, const sdk::kms::DeleteEnclaveRequest& req) {
  if (base::Error err = checkEnclaveName(req.Name)) return err;
  internal::db::DeleteEnclave change;
  change.Msg.set_name(req.Name);
  return call.server.clusterState().Apply(change);
}

// Builds the public view of a record. The enclave key is left out here, and both status and
// listing answer through this function, so a new field in the record stays private until it is
// copied here.
pb::EnclaveStatusResponse statusOf(const std::string& name, const pellmor::kms::Enclave& e) {
  pb::EnclaveStatusResponse r;
  r.set_name(name);
  // Copied only when set, since mutable_createdat() would otherwise mark an absent time as
  // present.
  if (e.has_createdat()) *r.mutable_createdat() = e.createdat();
  r.set_createdby(e.createdby());
  return r;
}

base::Error enclaveStatus(opCall& call, const sdk::kms::EnclaveStatusRequest& req) {
  if (base::Error err = checkEnclaveName(req.Name)) return err;
  internal::cluster::State& state = call.server.clusterState();
  // Held until the function returns, so the lookup and the encoding both run under the shared
  // lock.
  std::shared_lock lock(state);
  auto found = state.DB()->GetEnclave(req.Name);
  if (!found) return found.error();
  // Must follow the error check, because a failed result holds no record to refer to.
  keyWiper wipe{*found};
  pb::EnclaveStatusResponse r = statusOf(req.Name, *found);
  return cmds::EncodePB(call.out, cmds::kEnclaveStatus, &r);
}

base::Error listEnclaves(opCall& call, const sdk::kms::ListRequest& req) {
  if (!validPrefix(req.Prefix))
    return sdk::kms::Error(
        400, fmt::format("enclave prefix '{}' is empty, too long or contains invalid characters",
                         base::EscapeShort(req.Prefix)));
  internal::cluster::State& state = call.server.clusterState();
  std::shared_lock lock(state);
  // The callback turns each record into its status before it enters the page, so no key gets into
  // the collected items. It always returns a filled optional and so leaves no entry out.
  auto page = listPage<pb::EnclaveStatusResponse>(
      call.ctx, state.DB()->ListEnclaves(listStart(req)), req, kListByteBudget,
      [](const internal::db::Entry<pellmor::kms::Enclave>& e) {
        return std::optional(statusOf(e.Key, e.Value));
      });
  if (!page) return page.error();
  pb::ListEnclavesResponse r;
  r.mutable_enclaves()->Reserve(static_cast<int>(page->Items.size()));
  for (pb::EnclaveStatusResponse& item : page->Items) *r.add_enclaves() = std::move(item);
  // The name at which the next request should continue, or empty when the listing is complete.
  r.set_continueat(page->ContinueAt);
  return cmds::EncodePB(call.out, cmds::kEnclaveList, &r);
}

}  // namespace

// Ties each command to its wire message, its request type and its handler. The flag is false for
// the commands that apply a change and true for those that only read; a batch may not mix the two
// kinds.
void addEnclaveOps(dispatchTable& t) {
  t.add<pb::CreateEnclaveRequest, sdk::kms::CreateEnclaveRequest>(cmds::kEnclaveCreate, false,
                                                                  createEnclave);
  t.add<pb::DeleteEnclaveRequest, sdk::kms::DeleteEnclaveRequest>(cmds::kEnclaveDelete, false,
                                                                  deleteEnclave);
  t.add<pb::EnclaveStatusRequest, sdk::kms::EnclaveStatusRequest>(cmds::kEnclaveStatus, true,
                                                                  enclaveStatus);
  t.add<pb::ListRequest, sdk::kms::ListRequest>(cmds::kEnclaveList, true, listEnclaves);
}

}  // namespace ostrel::kms
