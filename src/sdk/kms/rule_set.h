// The set of name patterns of a policy: exact names, or prefixes ending in "*".
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/kms/protobuf/rule.pb.h"

namespace ostrel::sdk::kms {

// The (empty) value of a rule-set entry.
struct Rule {
  bool operator==(const Rule&) const = default;
};

// A set of patterns, held as a map from pattern to Rule. A value type; not
// safe for concurrent mutation.
class RuleSet {
 public:
  using Map = std::map<std::string, Rule, std::less<>>;

  RuleSet() = default;
  RuleSet(std::initializer_list<std::string_view> patterns);

  Map& Rules() { return rules_; }
  const Map& Rules() const { return rules_; }
  void Add(std::string_view pattern) { rules_.emplace(pattern, Rule{}); }
  bool Contains(std::string_view pattern) const { return rules_.contains(pattern); }
  size_t size() const { return rules_.size(); }
  bool empty() const { return rules_.empty(); }
  Map::const_iterator begin() const { return rules_.begin(); }
  Map::const_iterator end() const { return rules_.end(); }

  // One entry per non-empty pattern, each with an empty Rule; never fails.
  base::Error MarshalPB(::varrok::kms::RuleSet& msg) const;
  // Replaces the set with the non-empty keys of the message; never fails.
  base::Error UnmarshalPB(const ::varrok::kms::RuleSet& msg);

  // "[]" for no members, a JSON string for one, else a compact JSON array
  // ordered by length, then bytes. The members are written as they are.
  std::string MarshalJSON() const;
  // Reads a JSON string, an array of strings or an object of Rule values
  // (null as an empty set); empty patterns are dropped. On error the set is
  // left unchanged.
  base::Error UnmarshalJSON(std::string_view data);

  bool operator==(const RuleSet&) const = default;

 private:
  Map rules_;
};

}  // namespace ostrel::sdk::kms
