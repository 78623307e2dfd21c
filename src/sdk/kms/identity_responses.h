// The answer of IDENTITY:STATUS and the items of IDENTITY:LIST.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "mtls/identity.h"
#include "sdk/kms/privilege.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {

struct IdentityResponse {
  mtls::Identity Identity{};
  // Travels as its number, unchecked in both directions.
  kms::Privilege Privilege = kms::Privilege::None;
  std::string Policy{};
  base::Time CreatedAt{};
  mtls::Identity CreatedBy{};
  bool IsServiceAccount = false;
  std::vector<mtls::Identity> ServiceAccounts{};
  std::map<std::string, std::string> Tags{};

  base::Error MarshalPB(::varrok::kms::IdentityResponse& msg) const;
  // Sets nothing unless Identity, CreatedBy and every service account parse.
  base::Error UnmarshalPB(const ::varrok::kms::IdentityResponse& msg);
  bool operator==(const IdentityResponse&) const = default;
};

}  // namespace ostrel::sdk::kms
