/*
 * Converts policy maps entry by entry, swapping commands for their names; when a name fails to
 * parse, the entries read so far are discarded.
 */
#include "sdk/kms/policy_map.h"

namespace ostrel::sdk::kms {

void policyMapToPB(const PolicyMap& m, PolicyMapPB& out) {
  for (const auto& [cmd, rules] : m) (void)rules.MarshalPB(out[cmd.String()]);
}

base::Result<PolicyMap> policyMapFromPB(const PolicyMapPB& m) {
  PolicyMap out;
  for (const auto& [name, rules] : m) {
    auto cmd = cmds::Parse(name);
    if (!cmd) return base::Fail(cmd.error());
    (void)out[*cmd].UnmarshalPB(rules);
  }
  return out;
}

}  // namespace ostrel::sdk::kms
