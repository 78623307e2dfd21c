/*
 * Converts the identity requests to and from their protobuf messages. Marshalling has no failing
 * step and returns an empty error, while unmarshalling parses the identity and privilege texts and
 * returns the first parse error.
 */
#include "sdk/kms/identity_requests.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

namespace {

// The match is exact and case-sensitive, so "admin" is refused.
base::Result<kms::Privilege> parsePrivilege(std::string_view s) {
  if (s.empty()) return Privilege::None;
  if (s == "User") return Privilege::User;
  if (s == "Admin") return Privilege::Admin;
  if (s == "SysAdmin") return Privilege::SysAdmin;
  return base::Fail(base::Errorf("kms: invalid privilege '{}'", s));
}

}  // namespace

base::Error CreateIdentityRequest::MarshalPB(pb::CreateIdentityRequest& msg) const {
  // None needs its own branch so that it is written as the text parsePrivilege reads back as None.
  msg.set_privilege(Privilege == Privilege::None ? std::string() : String(Privilege));
  msg.set_identity(identityToPB(Identity));
  msg.set_isserviceaccount(IsServiceAccount);
  // Inserting adds to the tags already in msg instead of replacing them.
  msg.mutable_tags()->insert(Tags.begin(), Tags.end());
  return {};
}

base::Error CreateIdentityRequest::UnmarshalPB(const pb::CreateIdentityRequest& msg) {
  auto priv = parsePrivilege(msg.privilege());
  if (!priv) return priv.error();
  Privilege = *priv;
  auto id = identityFromPB(msg.identity());
  if (!id) return id.error();
  Identity = *id;
  IsServiceAccount = msg.isserviceaccount();
  // A new map is built, so tags held before the call are gone.
  Tags = std::map<std::string, std::string>(msg.tags().begin(), msg.tags().end());
  return {};
}

base::Error IdentityRequest::MarshalPB(pb::IdentityRequest& msg) const {
  msg.set_identity(identityToPB(Identity));
  return {};
}

base::Error IdentityRequest::UnmarshalPB(const pb::IdentityRequest& msg) {
  auto id = identityFromPB(msg.identity());
  if (!id) return id.error();
  Identity = *id;
  return {};
}

base::Error DeleteIdentityRequest::MarshalPB(pb::DeleteIdentityRequest& msg) const {
  msg.set_identity(identityToPB(Identity));
  return {};
}

base::Error DeleteIdentityRequest::UnmarshalPB(const pb::DeleteIdentityRequest& msg) {
  auto id = identityFromPB(msg.identity());
  if (!id) return id.error();
  Identity = *id;
  return {};
}

}  // namespace ostrel::sdk::kms
