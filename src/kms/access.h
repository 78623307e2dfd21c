// Who a caller is in an enclave: its privilege and, for a User, its policy.
#pragma once

#include <string_view>

#include "base/error.h"
#include "internal/db/database.h"
#include "internal/iam/policy.h"
#include "mtls/identity.h"
#include "sdk/kms/privilege.h"

namespace ostrel::kms {

// The caller's rights in the request's enclave. A plain value.
struct accessInfo {
  // The node's administrator, who holds no stored identity.
  bool admin = false;
  // None for the administrator.
  sdk::kms::Privilege privilege = sdk::kms::Privilege::None;
  // Empty unless the caller is an identity with an assigned policy.
  internal::iam::Policy policy;

  // Whether a listing leaves name out: only a User's listing is bound by its
  // policy.
  bool hides(sdk::kms::cmds::Command cmd, std::string_view name) const {
    return privilege == sdk::kms::Privilege::User && policy.Verify(cmd, name);
  }
};

// The privilege and assigned policy of identity in enclave. A missing
// enclave, identity or assigned policy is 403 "access denied: insufficient
// permissions" alike; any other failure is 500 with its text. The caller
// holds the cluster state's lock shared around the call.
base::Result<accessInfo> getAccessInfo(const internal::db::Database& db, std::string_view enclave,
                                       const mtls::Identity& identity);

}  // namespace ostrel::kms
