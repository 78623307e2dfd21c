/*
 * Looks up a caller's identity and policy in one database call and turns the outcome into its
 * rights or an API error.
 */
#include "kms/access.h"

#include "sdk/kms/error.h"

namespace ostrel::kms {

base::Result<accessInfo> getAccessInfo(const internal::db::Database& db, std::string_view enclave,
                                       const mtls::Identity& identity) {
  auto found = db.GetIdentityAndPolicy(enclave, identity);
  if (!found) {
    const base::Error& err = found.error();
    // Whether the enclave, the identity or its policy is missing is not told.
    if (base::Is(err, sdk::kms::ErrEnclaveNotFound) ||
        base::Is(err, sdk::kms::ErrIdentityNotFound) || base::Is(err, sdk::kms::ErrPolicyNotFound))
      return base::Fail(sdk::kms::ErrAccessDenied);
    return base::Fail(sdk::kms::Error(500, err.Message()));
  }
  accessInfo info;
  info.privilege = static_cast<sdk::kms::Privilege>(found->Identity.privilege());
  // Without an assigned policy the lookup still succeeds and info.policy stays empty. A stored
  // policy that does not convert fails the whole call, so no privilege is returned without it.
  if (found->Policy) {
    if (base::Error err = info.policy.UnmarshalPB(*found->Policy))
      return base::Fail(sdk::kms::Error(500, err.Message()));
  }
  return info;
}

}  // namespace ostrel::kms
