// Requests of the identity commands.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "mtls/identity.h"
#include "sdk/kms/privilege.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

// Identities travel as their text, the zero identity as the empty text.

struct CreateIdentityRequest {
  mtls::Identity Identity{};
  // None travels as the empty text, others as their name (unchecked).
  kms::Privilege Privilege = kms::Privilege::None;
  bool IsServiceAccount = false;
  std::map<std::string, std::string> Tags{};

  base::Error MarshalPB(::varrok::kms::CreateIdentityRequest& msg) const;
  // Fails for a privilege text other than "", "SysAdmin", "Admin" and "User".
  base::Error UnmarshalPB(const ::varrok::kms::CreateIdentityRequest& msg);
  bool operator==(const CreateIdentityRequest&) const = default;
};

struct IdentityRequest {
  mtls::Identity Identity{};

  base::Error MarshalPB(::varrok::kms::IdentityRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::IdentityRequest& msg);
  bool operator==(const IdentityRequest&) const = default;
};

struct DeleteIdentityRequest {
  mtls::Identity Identity{};

  base::Error MarshalPB(::varrok::kms::DeleteIdentityRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DeleteIdentityRequest& msg);
  bool operator==(const DeleteIdentityRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
