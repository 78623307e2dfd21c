/*
 * Converts an identity's status record to and from its protobuf message. Marshalling writes
 * straight into msg, while unmarshalling parses the identities into locals and touches the members
 * only after the last parse has succeeded.
 */
#include "sdk/kms/identity_responses.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

base::Error IdentityResponse::MarshalPB(::varrok::kms::IdentityResponse& msg) const {
  msg.set_identity(identityToPB(Identity));
  msg.set_privilege(static_cast<uint32_t>(Privilege));
  msg.set_policy(Policy);
  *msg.mutable_createdat() = protobuf::Time(CreatedAt);
  msg.set_createdby(identityToPB(CreatedBy));
  msg.set_isserviceaccount(IsServiceAccount);
  msg.mutable_serviceaccounts()->Reserve(static_cast<int>(ServiceAccounts.size()));
  // These are appended, so service accounts already in msg stay in front.
  for (const mtls::Identity& sa : ServiceAccounts) msg.add_serviceaccounts(identityToPB(sa));
  msg.mutable_tags()->insert(Tags.begin(), Tags.end());
  return {};
}

base::Error IdentityResponse::UnmarshalPB(const ::varrok::kms::IdentityResponse& msg) {
  auto id = identityFromPB(msg.identity());
  if (!id) return id.error();
  auto by = identityFromPB(msg.createdby());
  if (!by) return by.error();
  std::vector<mtls::Identity> accounts;
  accounts.reserve(msg.serviceaccounts_size());
  // One bad service account fails the whole message. The list is built aside so that
  // ServiceAccounts keeps its old content in that case.
  for (const std::string& s : msg.serviceaccounts()) {
    auto sa = identityFromPB(s);
    if (!sa) return sa.error();
    accounts.push_back(*sa);
  }
  // No step from here on returns an error, so the members change together.
  Identity = *id;
  Privilege = static_cast<kms::Privilege>(msg.privilege());
  Policy = msg.policy();
  CreatedAt = protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  IsServiceAccount = msg.isserviceaccount();
  ServiceAccounts = std::move(accounts);
  Tags = std::map<std::string, std::string>(msg.tags().begin(), msg.tags().end());
  return {};
}

}  // namespace ostrel::sdk::kms
