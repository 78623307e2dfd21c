// The allow and deny maps of policies: command to rule set, keyed by command
// name in messages.
#pragma once

#include <google/protobuf/map.h>

#include <map>
#include <string>

#include "base/error.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/protobuf/rule.pb.h"
#include "sdk/kms/rule_set.h"

namespace ostrel::sdk::kms {

using PolicyMap = std::map<cmds::Command, RuleSet>;
using PolicyMapPB = ::google::protobuf::Map<std::string, ::varrok::kms::RuleSet>;

// Keyed by command name (an unknown code as "!INVALID:" and the number).
void policyMapToPB(const PolicyMap& m, PolicyMapPB& out);
// Parses every key with the command parser; its failure is returned at once.
base::Result<PolicyMap> policyMapFromPB(const PolicyMapPB& m);

}  // namespace ostrel::sdk::kms
