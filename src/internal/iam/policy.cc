/*
 * Turns policies into their stored protobuf form and back, and decides whether a command may be
 * used on a name. Verify looks up the command's rules in Deny first and then in Allow, and Matches
 * tries them one by one with Match. UnmarshalPB parses the creator and both maps into locals
 * before it assigns a field, so a bad name in the message leaves the policy as it was.
 */
#include "internal/iam/policy.h"

#include <utility>

#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::internal::iam {
namespace {

using StoredMap = ::google::protobuf::Map<std::string, pellmor::kms::Policy::RuleSet>;

void toStored(const sdk::kms::PolicyMap& m, StoredMap& out) {
  for (const auto& [cmd, rules] : m) {
    auto& set = *out[cmd.String()].mutable_rules();
    // Indexing alone inserts the rule; the stored map serves as a set, and its values carry
    // nothing.
    for (const auto& [rule, _] : rules) set[rule];
  }
}

base::Result<sdk::kms::PolicyMap> fromStored(const StoredMap& m) {
  sdk::kms::PolicyMap out;
  for (const auto& [name, set] : m) {
    auto cmd = sdk::kms::cmds::Parse(name);
    if (!cmd) return base::Fail(cmd.error());
    // Names that differ only in case name one command: their rules add up, so
    // no deny rule is lost to whichever entry happens to come last.
    sdk::kms::RuleSet& rules = out[*cmd];
    for (const auto& [rule, _] : set.rules()) rules.Add(rule);
  }
  return out;
}

}  // namespace

bool Match(std::string_view rule, std::string_view name) {
  if (rule == name) return true;
  if (rule.empty() || rule.back() != '*') return false;
  // "prod*" leaves the prefix "prod", which the name "prod" itself also begins with. "*" leaves an
  // empty prefix, which fits every name, the empty one included.
  rule.remove_suffix(1);
  return name.starts_with(rule);
}

bool Matches(const sdk::kms::RuleSet& rules, std::string_view name) {
  for (const auto& [rule, _] : rules)
    if (Match(rule, name)) return true;
  return false;
}

base::Error Policy::MarshalPB(pellmor::kms::Policy& msg) const {
  toStored(Allow, *msg.mutable_allow());
  toStored(Deny, *msg.mutable_deny());
  *msg.mutable_createdat() = sdk::kms::protobuf::Time(CreatedAt);
  msg.set_createdby(CreatedBy.String());
  return {};
}

base::Error Policy::UnmarshalPB(const pellmor::kms::Policy& msg) {
  auto by = mtls::ParseIdentity(msg.createdby());
  if (!by) return by.error();
  auto allow = fromStored(msg.allow());
  if (!allow) return allow.error();
  auto deny = fromStored(msg.deny());
  if (!deny) return deny.error();
  Allow = std::move(*allow);
  Deny = std::move(*deny);
  CreatedAt = sdk::kms::protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  return {};
}

base::Error Policy::Verify(sdk::kms::cmds::Command cmd, std::string_view name) const {
  if (auto it = Deny.find(cmd); it != Deny.end() && Matches(it->second, name))
    return sdk::kms::ErrAccessDenied;
  if (auto it = Allow.find(cmd); it != Allow.end() && Matches(it->second, name)) return {};
  return sdk::kms::ErrAccessDenied;
}

}  // namespace ostrel::internal::iam
