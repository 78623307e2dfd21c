// Answers of the policy commands.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "mtls/identity.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/rule_set.h"

namespace ostrel::sdk::kms {

struct PolicyStatusResponse {
  std::string Name{};
  base::Time CreatedAt{};
  mtls::Identity CreatedBy{};

  base::Error MarshalPB(::varrok::kms::PolicyStatusResponse& msg) const;
  // Sets nothing when CreatedBy is not an identity.
  base::Error UnmarshalPB(const ::varrok::kms::PolicyStatusResponse& msg);
  bool operator==(const PolicyStatusResponse&) const = default;
};

struct PolicyResponse {
  std::string Name{};
  std::map<cmds::Command, RuleSet> Allow{};
  std::map<cmds::Command, RuleSet> Deny{};
  base::Time CreatedAt{};
  mtls::Identity CreatedBy{};

  base::Error MarshalPB(::varrok::kms::PolicyResponse& msg) const;
  // Sets nothing unless CreatedBy and every command name parse.
  base::Error UnmarshalPB(const ::varrok::kms::PolicyResponse& msg);
  bool operator==(const PolicyResponse&) const = default;
};

}  // namespace ostrel::sdk::kms
