/*
 * Converts the answers of the policy commands to and from their protobuf messages. Reading goes in
 * two steps: what can fail is parsed into locals first, and only then are the fields set, so a
 * refused message leaves the earlier values whole.
 */
#include "sdk/kms/policy_responses.h"

#include "sdk/kms/convert.h"
#include "sdk/kms/policy_map.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error PolicyStatusResponse::MarshalPB(pb::PolicyStatusResponse& msg) const {
  msg.set_name(Name);
  *msg.mutable_createdat() = protobuf::Time(CreatedAt);
  msg.set_createdby(identityToPB(CreatedBy));
  return {};
}

base::Error PolicyStatusResponse::UnmarshalPB(const pb::PolicyStatusResponse& msg) {
  // Parsed ahead of the other fields because it is the only step here that can return an error.
  auto by = identityFromPB(msg.createdby());
  if (!by) return by.error();
  Name = msg.name();
  CreatedAt = protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  return {};
}

base::Error PolicyResponse::MarshalPB(pb::PolicyResponse& msg) const {
  msg.set_name(Name);
  policyMapToPB(Allow, *msg.mutable_allow());
  policyMapToPB(Deny, *msg.mutable_deny());
  *msg.mutable_createdat() = protobuf::Time(CreatedAt);
  msg.set_createdby(identityToPB(CreatedBy));
  return {};
}

base::Error PolicyResponse::UnmarshalPB(const pb::PolicyResponse& msg) {
  auto by = identityFromPB(msg.createdby());
  if (!by) return by.error();
  auto allow = policyMapFromPB(msg.allow());
  if (!allow) return allow.error();
  auto deny = policyMapFromPB(msg.deny());
  if (!deny) return deny.error();
  // No error is returned from here on; a new field whose parsing can fail belongs above this line.
  Name = msg.name();
  Allow = std::move(*allow);
  Deny = std::move(*deny);
  CreatedAt = protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  return {};
}

}  // namespace ostrel::sdk::kms
