// The identity commands.
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/db/change.h"
#include "kms/dispatch.h"
#include "kms/list_page.h"
#include "kms/names.h"
#include "kms/server.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/error.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace db = internal::db;
using sdk::kms::Privilege;

// The answer for a stored identity whose text is id.
::varrok::kms::IdentityResponse identityAnswer(std::string_view id,
                                               const pellmor::kms::Identity& stored) {
  ::varrok::kms::IdentityResponse a;
  a.set_identity(std::string(id));
  a.set_privilege(stored.privilege());
  a.set_policy(stored.policy());
  *a.mutable_createdat() = stored.createdat();
  a.set_createdby(stored.createdby());
  a.set_isserviceaccount(stored.isserviceaccount());
  *a.mutable_serviceaccounts() = stored.serviceaccounts();
  *a.mutable_tags() = stored.tags();
  return a;
}

// Checks the name and tags, then the caller's right to create what is asked for, and applies the
// change last, so a refusal here leaves the database as it was. A service account is stored with
// its creator's privilege, another identity with the requested one.
base::Error createIdentity(opCall& call, const sdk::kms::CreateIdentityRequest& r) {
  const std::string id = r.Identity.String();
  if (base::Error err = checkName("identity name", id)) return err;
  if (base::Error err = verifyTags(r.Tags)) return sdk::kms::Error(400, err.Message());

  const Privilege requested = r.Privilege;
  const Privilege caller = call.access.privilege;
  const bool account = r.IsServiceAccount;
  // The numeric test matters for a plain identity: an Admin asking for the value 4 would pass the
  // rules below and have it stored.
  if (requested == Privilege::SysAdmin || static_cast<uint32_t>(requested) > 3)
    return sdk::kms::ErrAccessDenied;
  if (caller == Privilege::SysAdmin && account) return sdk::kms::ErrAccessDenied;
  // An account may ask for no privilege or for the caller's own. An Admin asking for a User
  // account is refused, as is a User asking for an Admin account.
  if (account && requested != Privilege::None && requested != caller)
    return sdk::kms::ErrAccessDenied;
  // A User can create service accounts and nothing else.
  if (caller == Privilege::User && !account) return sdk::kms::ErrAccessDenied;
  // The administrator is no identity of the enclave: a service account of it
  // would have no privilege to be stored with.
  if (account && (call.access.admin || caller == Privilege::None)) return sdk::kms::ErrAccessDenied;

  // For an account, requested is None or equal to caller by now, so the caller's privilege fits
  // both. A plain identity that asked for None becomes a User.
  Privilege stored = account ? caller : requested;
  if (stored == Privilege::None) stored = Privilege::User;

  db::CreateIdentity change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_identity(id);
  change.Msg.set_privilege(static_cast<uint32_t>(stored));
  change.Msg.set_isserviceaccount(account);
  *change.Msg.mutable_createdat() = sdk::kms::protobuf::Time(base::Time::Now());
  change.Msg.set_createdby(call.req.Identity.String());
  change.Msg.set_parentprivilege(static_cast<uint32_t>(caller));
  for (const auto& [k, v] : r.Tags) (*change.Msg.mutable_tags())[k] = v;
  return call.server.clusterState().Apply(change);
}

// For a User caller the target is looked up first: a missing one gives the lookup's error, an
// Admin gives 403. Other callers go straight to Apply. The shared lock ends with the inner block
// and is not held during Apply.
base::Error deleteIdentity(opCall& call, const sdk::kms::DeleteIdentityRequest& r) {
  const std::string id = r.Identity.String();
  if (base::Error err = checkName("identity name", id)) return err;
  auto& state = call.server.clusterState();
  if (call.access.privilege == Privilege::User) {
    // No policy lets a User remove an Admin.
    std::shared_lock lock(state);
    auto target = state.DB()->GetIdentity(call.req.Enclave, r.Identity);
    if (!target) return target.error();
    if (target->privilege() == static_cast<uint32_t>(Privilege::Admin))
      return sdk::kms::ErrAccessDenied;
  }
  db::DeleteIdentity change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_identity(id);
  return state.Apply(change);
}

base::Error getIdentity(opCall& call, const sdk::kms::IdentityRequest& r) {
  // The administrator's answer is built here without reading the database, so it is the same for
  // an enclave that does not exist.
  if (call.server.isAdmin(r.Identity)) {
    ::varrok::kms::IdentityResponse a;
    a.set_identity(r.Identity.String());
    a.set_privilege(static_cast<uint32_t>(Privilege::SysAdmin));
    // Sent as the zero time, so that the client sees no creation time; 0 seconds would read as
    // 1970.
    a.mutable_createdat()->set_seconds(base::Time::kZeroUnix);
    return cmds::EncodePB(call.out, cmds::kIdentityStatus, &a);
  }
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto stored = state.DB()->GetIdentity(call.req.Enclave, r.Identity);
  if (!stored) return stored.error();
  const ::varrok::kms::IdentityResponse a = identityAnswer(r.Identity.String(), *stored);
  return cmds::EncodePB(call.out, cmds::kIdentityStatus, &a);
}

// Builds one page under the shared lock. Identities the caller may not see are dropped while the
// page is being filled, so they use up none of its limit, and ContinueAt names a visible one. With
// a, b, c stored, b hidden and a limit of 1, the page holds a and continues at c.
base::Error listIdentities(opCall& call, const sdk::kms::ListRequest& r) {
  if (base::Error err = checkListPrefix(r.Prefix)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto page = listPage<::varrok::kms::IdentityResponse>(
      call.ctx, state.DB()->ListIdentities(call.req.Enclave, listStart(r)), r, kListByteBudget,
      [&](const db::Entry<pellmor::kms::Identity>& e)
          -> std::optional<::varrok::kms::IdentityResponse> {
        if (call.access.hides(cmds::kIdentityList, e.Key)) return std::nullopt;
        return identityAnswer(e.Key, e.Value);
      });
  if (!page) return page.error();
  ::varrok::kms::ListIdentitiesResponse answer;
  for (auto& item : page->Items) *answer.add_identities() = std::move(item);
  answer.set_continueat(page->ContinueAt);
  return cmds::EncodePB(call.out, cmds::kIdentityList, &answer);
}

}  // namespace

// Ties each command to its wire message, its request type and its function. The flag is false for
// the two commands that apply a change and true for the two that just read.
void addIdentityOps(dispatchTable& t) {
  t.add<::varrok::kms::CreateIdentityRequest, sdk::kms::CreateIdentityRequest>(
      cmds::kIdentityCreate, false, &createIdentity);
  t.add<::varrok::kms::DeleteIdentityRequest, sdk::kms::DeleteIdentityRequest>(
      cmds::kIdentityDelete, false, &deleteIdentity);
  t.add<::varrok::kms::IdentityRequest, sdk::kms::IdentityRequest>(cmds::kIdentityStatus, true,
                                                                   &getIdentity);
  t.add<::varrok::kms::ListRequest, sdk::kms::ListRequest>(cmds::kIdentityList, true,
                                                           &listIdentities);
}

}  // namespace ostrel::kms
