// Policies: which names a User identity may use with which command. Deny
// rules win over allow rules; what no rule allows is refused.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "internal/protobuf/db.pb.h"
#include "mtls/identity.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/policy_map.h"
#include "sdk/kms/rule_set.h"

namespace ostrel::internal::iam {

// A plain value; any number of threads may Verify against one at once.
struct Policy {
  sdk::kms::PolicyMap Allow;
  sdk::kms::PolicyMap Deny;
  base::Time CreatedAt;
  // Zero when no creator is recorded.
  mtls::Identity CreatedBy;

  // Fills a fresh stored message; never fails.
  base::Error MarshalPB(pellmor::kms::Policy& msg) const;
  // Reads the stored message; on error the policy is unchanged.
  base::Error UnmarshalPB(const pellmor::kms::Policy& msg);

  // No error when a rule of Allow matches name for cmd and none of Deny
  // does; otherwise sdk::kms::ErrAccessDenied.
  base::Error Verify(sdk::kms::cmds::Command cmd, std::string_view name) const;
};

// Whether rule matches name: equal, or rule ends in "*" and name begins with
// the rest of it. Only the last "*" is a wildcard.
bool Match(std::string_view rule, std::string_view name);

// Whether one of the rules matches name.
bool Matches(const sdk::kms::RuleSet& rules, std::string_view name);

}  // namespace ostrel::internal::iam
