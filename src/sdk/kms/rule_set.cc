#include "sdk/kms/rule_set.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace ostrel::sdk::kms {

namespace {

using nlohmann::json;

std::string dumpJSON(const json& j) {
  // Invalid UTF-8 becomes U+FFFD rather than failing: writing never fails.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The elements of a JSON array of strings; null reads as "".
RuleSet::Map fromArray(const json& j) {
  RuleSet::Map m;
  for (const json& el : j) {
    if (el.is_null()) continue;
    std::string s = el.get<std::string>();
    if (!s.empty()) m.emplace(std::move(s), Rule{});
  }
  return m;
}

// The keys of a JSON object whose values are objects or null.
RuleSet::Map fromObject(const json& j) {
  RuleSet::Map m;
  if (j.is_null()) return m;
  for (const auto& [k, v] : j.get_ref<const json::object_t&>()) {
    // Refuses anything but an object, without copying it: a deep value would
    // exhaust the stack.
    if (!v.is_null() && !v.is_object()) (void)v.get<json::object_t>();
    if (!k.empty()) m.emplace(k, Rule{});
  }
  return m;
}

}  // namespace

RuleSet::RuleSet(std::initializer_list<std::string_view> patterns) {
  for (std::string_view p : patterns) Add(p);
}

base::Error RuleSet::MarshalPB(::varrok::kms::RuleSet& msg) const {
  auto& m = *msg.mutable_rules();
  for (const auto& [p, _] : rules_) {
    if (!p.empty()) m[p];
  }
  return {};
}

base::Error RuleSet::UnmarshalPB(const ::varrok::kms::RuleSet& msg) {
  Map m;
  for (const auto& [p, _] : msg.rules()) {
    if (!p.empty()) m.emplace(p, Rule{});
  }
  rules_ = std::move(m);
  return {};
}

std::string RuleSet::MarshalJSON() const {
  if (rules_.empty()) return "[]";
  if (rules_.size() == 1) return dumpJSON(json(rules_.begin()->first));
  std::vector<const std::string*> v;
  v.reserve(rules_.size());
  for (const auto& [p, _] : rules_) v.push_back(&p);
  std::stable_sort(v.begin(), v.end(), [](const std::string* a, const std::string* b) {
    return a->size() < b->size();  // the map already holds them in byte order
  });
  json arr = json::array();
  for (const std::string* p : v) arr.push_back(*p);
  return dumpJSON(arr);
}

base::Error RuleSet::UnmarshalJSON(std::string_view data) {
  const bool framed = data.size() >= 2;
  try {
    json j = json::parse(data);
    Map m;
    if (framed && data.front() == '"' && data.back() == '"') {
      std::string s = j.get<std::string>();
      if (!s.empty()) m.emplace(std::move(s), Rule{});
    } else if (framed && data.front() == '[' && data.back() == ']') {
      m = fromArray(j);
    } else {
      if (!j.is_null() && !j.is_object()) (void)j.get<json::object_t>();
      m = fromObject(j);
    }
    rules_ = std::move(m);
    return {};
  } catch (const json::exception& e) {
    // Drop the parser's "[json.exception.type_error.302] " tag: it means
    // nothing to whoever wrote the rules.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Error::New(std::string(what));
  }
}

}  // namespace ostrel::sdk::kms
