// Requests of the policy commands.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "mtls/identity.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/rule_set.h"

namespace ostrel::sdk::kms {

struct CreatePolicyRequest {
  std::string Name{};
  std::map<cmds::Command, RuleSet> Allow{};
  std::map<cmds::Command, RuleSet> Deny{};

  // The maps travel keyed by command name.
  base::Error MarshalPB(::varrok::kms::CreatePolicyRequest& msg) const;
  // Fails for a key that is not a command name (either case is accepted).
  base::Error UnmarshalPB(const ::varrok::kms::CreatePolicyRequest& msg);
  bool operator==(const CreatePolicyRequest&) const = default;
};

// The request of POLICY:GET and POLICY:STATUS.
struct PolicyRequest {
  std::string Name{};

  base::Error MarshalPB(::varrok::kms::PolicyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::PolicyRequest& msg);
  bool operator==(const PolicyRequest&) const = default;
};

struct DeletePolicyRequest {
  std::string Name{};

  base::Error MarshalPB(::varrok::kms::DeletePolicyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DeletePolicyRequest& msg);
  bool operator==(const DeletePolicyRequest&) const = default;
};

struct AssignPolicyRequest {
  std::string Policy{};
  mtls::Identity Identity{};

  // Both fail with "kms: identity is empty" for the zero identity.
  base::Error MarshalPB(::varrok::kms::AssignPolicyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::AssignPolicyRequest& msg);
  bool operator==(const AssignPolicyRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
