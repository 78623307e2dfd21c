/*
 * Moves the policy requests between their structs and protobuf messages, leaving the allow and
 * deny maps to the shared map conversion. Reading can fail on a command name or an identity,
 * writing only on the zero identity.
 */
#include "sdk/kms/policy_requests.h"

#include "sdk/kms/convert.h"
#include "sdk/kms/policy_map.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error CreatePolicyRequest::MarshalPB(pb::CreatePolicyRequest& msg) const {
  msg.set_name(Name);
  policyMapToPB(Allow, *msg.mutable_allow());
  policyMapToPB(Deny, *msg.mutable_deny());
  return {};
}

base::Error CreatePolicyRequest::UnmarshalPB(const pb::CreatePolicyRequest& msg) {
  // Fields are stored as they are read, so after an error the request may mix new and old values;
  // use it only on success.
  Name = msg.name();
  auto allow = policyMapFromPB(msg.allow());
  if (!allow) return allow.error();
  Allow = std::move(*allow);
  auto deny = policyMapFromPB(msg.deny());
  if (!deny) return deny.error();
  Deny = std::move(*deny);
  return {};
}

base::Error PolicyRequest::MarshalPB(pb::PolicyRequest& msg) const {
  msg.set_name(Name);
  return {};
}

base::Error PolicyRequest::UnmarshalPB(const pb::PolicyRequest& msg) {
  Name = msg.name();
  return {};
}

base::Error DeletePolicyRequest::MarshalPB(pb::DeletePolicyRequest& msg) const {
  msg.set_name(Name);
  return {};
}

base::Error DeletePolicyRequest::UnmarshalPB(const pb::DeletePolicyRequest& msg) {
  Name = msg.name();
  return {};
}

namespace {
const char kIdentityEmpty[] = "kms: identity is empty";
}  // namespace

base::Error AssignPolicyRequest::MarshalPB(pb::AssignPolicyRequest& msg) const {
  // Checked before the first setter, so a refused request leaves msg untouched.
  if (Identity.IsZero()) return base::Error::New(kIdentityEmpty);
  msg.set_identity(identityToPB(Identity));
  msg.set_policy(Policy);
  return {};
}

base::Error AssignPolicyRequest::UnmarshalPB(const pb::AssignPolicyRequest& msg) {
  // Answered here so that an empty text gives this error and not one from the parser.
  if (msg.identity().empty()) return base::Error::New(kIdentityEmpty);
  auto id = identityFromPB(msg.identity());
  if (!id) return id.error();
  // A spelled-out zero identity names no one either: the callers without a
  // certificate would get the policy.
  if (id->IsZero()) return base::Error::New(kIdentityEmpty);
  // Stored only after all checks, so a refused message changes neither field.
  Identity = *id;
  Policy = msg.policy();
  return {};
}

}  // namespace ostrel::sdk::kms
