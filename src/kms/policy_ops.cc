// The policy commands.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/db/change.h"
#include "internal/iam/policy.h"
#include "kms/dispatch.h"
#include "kms/list_page.h"
#include "kms/names.h"
#include "kms/server.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/error.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/policy_requests.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace db = internal::db;
using sdk::kms::Privilege;

using StoredRules = ::google::protobuf::Map<std::string, pellmor::kms::Policy::RuleSet>;
using AnswerRules = ::google::protobuf::Map<std::string, ::varrok::kms::RuleSet>;

// The stored and the answered rules are different message types, so they are copied entry by
// entry. Only the rule's text is taken: rules[rule] adds it with a default value. to[cmd] creates
// the command's entry even when its set is empty, so such a command still shows in the answer.
void copyRules(const StoredRules& from, AnswerRules& to) {
  for (const auto& [cmd, set] : from) {
    auto& rules = *to[cmd].mutable_rules();
    for (const auto& [rule, _] : set.rules()) rules[rule];
  }
}

// Also replaces a policy of the same name, with a new time and creator. The name is checked before
// anything is built; a missing enclave is reported by Apply.
base::Error createPolicy(opCall& call, const sdk::kms::CreatePolicyRequest& r) {
  if (base::Error err = checkName("policy name", r.Name)) return err;
  internal::iam::Policy p;
  p.Allow = r.Allow;
  p.Deny = r.Deny;
  // The time is the node's and the creator is the caller's identity; neither comes from the
  // request.
  p.CreatedAt = base::Time::Now();
  p.CreatedBy = call.req.Identity;
  db::CreatePolicy change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_name(r.Name);
  if (base::Error err = p.MarshalPB(*change.Msg.mutable_policy())) return err;
  return call.server.clusterState().Apply(change);
}

// Only the form of the name is checked here. That the policy exists is for Apply to find out,
// which answers with the error for a missing one.
base::Error deletePolicy(opCall& call, const sdk::kms::DeletePolicyRequest& r) {
  if (base::Error err = checkName("policy name", r.Name)) return err;
  db::DeletePolicy change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_name(r.Name);
  return call.server.clusterState().Apply(change);
}

// Checks the identity first, so when both names are malformed the error is about the identity.
// Missing entries, Admin identities and service accounts are refused by Apply, in the same step
// that would make the change.
base::Error assignPolicy(opCall& call, const sdk::kms::AssignPolicyRequest& r) {
  const std::string id = r.Identity.String();
  if (base::Error err = checkName("identity", id)) return err;
  if (base::Error err = checkName("policy name", r.Policy)) return err;
  db::AssignPolicy change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_policy(r.Policy);
  change.Msg.set_identity(id);
  return call.server.clusterState().Apply(change);
}

base::Error readPolicy(opCall& call, const sdk::kms::PolicyRequest& r) {
  if (base::Error err = checkName("policy name", r.Name)) return err;
  auto& state = call.server.clusterState();
  // Held until the answer is encoded, so the rules, time and creator all come from one state of
  // the database.
  std::shared_lock lock(state);
  auto stored = state.DB()->GetPolicy(call.req.Enclave, r.Name);
  if (!stored) return stored.error();
  ::varrok::kms::PolicyResponse answer;
  answer.set_name(r.Name);
  copyRules(stored->allow(), *answer.mutable_allow());
  copyRules(stored->deny(), *answer.mutable_deny());
  *answer.mutable_createdat() = stored->createdat();
  answer.set_createdby(stored->createdby());
  return cmds::EncodePB(call.out, cmds::kPolicyGet, &answer);
}

// Like readPolicy but without the rules. As it is a command of its own, a policy can let a caller
// see that a policy exists without letting it read the contents.
base::Error policyStatus(opCall& call, const sdk::kms::PolicyRequest& r) {
  if (base::Error err = checkName("policy name", r.Name)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto stored = state.DB()->GetPolicy(call.req.Enclave, r.Name);
  if (!stored) return stored.error();
  ::varrok::kms::PolicyStatusResponse answer;
  answer.set_name(r.Name);
  *answer.mutable_createdat() = stored->createdat();
  answer.set_createdby(stored->createdby());
  return cmds::EncodePB(call.out, cmds::kPolicyStatus, &answer);
}

// Reads entries from the point that listStart gives and lets listPage cut the page by the request
// and by kListByteBudget. The shared lock covers the reading and the encoding.
base::Error listPolicies(opCall& call, const sdk::kms::ListRequest& r) {
  if (base::Error err = checkListPrefix(r.Prefix)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto page = listPage<::varrok::kms::PolicyStatusResponse>(
      call.ctx, state.DB()->ListPolicies(call.req.Enclave, listStart(r)), r, kListByteBudget,
      [&](const db::Entry<pellmor::kms::Policy>& e)
          -> std::optional<::varrok::kms::PolicyStatusResponse> {
        // An entry that the caller's policy hides is dropped here, before it counts towards the
        // page. With a limit of 2 and p2 and p3 hidden, the page is p1 and p4.
        if (call.access.hides(cmds::kPolicyList, e.Key)) return std::nullopt;
        ::varrok::kms::PolicyStatusResponse item;
        item.set_name(e.Key);
        *item.mutable_createdat() = e.Value.createdat();
        item.set_createdby(e.Value.createdby());
        return item;
      });
  if (!page) return page.error();
  ::varrok::kms::ListPoliciesResponse answer;
  for (auto& item : page->Items) *answer.add_policies() = std::move(item);
  // Empty when nothing visible is left; otherwise the name to send as the next request's continue
  // point.
  answer.set_continueat(page->ContinueAt);
  return cmds::EncodePB(call.out, cmds::kPolicyList, &answer);
}

}  // namespace

// Ties each command to its wire message, its request type and its function. The flag is false for
// the three commands that apply a change and true for the three that only read, so a new command
// has to follow the same split.
void addPolicyOps(dispatchTable& t) {
  t.add<::varrok::kms::CreatePolicyRequest, sdk::kms::CreatePolicyRequest>(cmds::kPolicyCreate,
                                                                           false, &createPolicy);
  t.add<::varrok::kms::DeletePolicyRequest, sdk::kms::DeletePolicyRequest>(cmds::kPolicyDelete,
                                                                           false, &deletePolicy);
  t.add<::varrok::kms::AssignPolicyRequest, sdk::kms::AssignPolicyRequest>(cmds::kPolicyAssign,
                                                                           false, &assignPolicy);
  t.add<::varrok::kms::PolicyRequest, sdk::kms::PolicyRequest>(cmds::kPolicyGet, true,
                                                               &readPolicy);
  t.add<::varrok::kms::PolicyRequest, sdk::kms::PolicyRequest>(cmds::kPolicyStatus, true,
                                                               &policyStatus);
  t.add<::varrok::kms::ListRequest, sdk::kms::ListRequest>(cmds::kPolicyList, true,
                                                           &listPolicies);
}

}  // namespace ostrel::kms
