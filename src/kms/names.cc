/*
 * Names, listing prefixes and tags are checked byte by byte against ASCII alphabets and length
 * limits. validName and validPrefix share one alphabet and answer yes or no; checkName and
 * checkListPrefix turn a no into an API error. verifyTags has an alphabet of its own and stops at
 * the first test that fails. An empty error means that the input passed.
 */
#include "kms/names.h"

#include <fmt/format.h>

#include "base/escape.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

constexpr size_t kMaxName = 80;
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagKey = 64;
constexpr size_t kMaxTagValue = 256;

// Spelled-out ranges keep the result independent of the locale, and bytes above 0x7f fail whether
// char is signed or not.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for an empty string, which is what lets validPrefix accept one; validName has to test for
// it separately.
bool nameChars(std::string_view s) {
  for (char c : s)
    if (!isAlnum(c) && c != '_' && c != ':' && c != '-') return false;
  return true;
}

bool tagChars(std::string_view s) {
  for (char c : s)
    if (!isAlnum(c) && c != '-' && c != '_' && c != '.' && c != '/') return false;
  return true;
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || !nameChars(name)) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  // A lone "-" has already failed above. Longer runs such as "__" pass.
  return name != "_" && name != ":";
}

bool validPrefix(std::string_view prefix) {
  return prefix.size() <= kMaxName && nameChars(prefix);
}

base::Error checkName(std::string_view what, std::string_view name) {
  if (validName(name)) return {};
  return sdk::kms::Error(
      400, fmt::format("{} '{}' is empty, too long or contains invalid characters", what,
                       base::EscapeShort(name)));
}

base::Error checkListPrefix(std::string_view prefix) {
  if (validPrefix(prefix)) return {};
  return sdk::kms::Error(
      400, fmt::format("prefix '{}' is too long or contains invalid characters",
                       base::EscapeShort(prefix)));
}

// Tags are shown whole up to well past their longest valid size.
constexpr size_t kShownTag = 512;

base::Error verifyTags(const std::map<std::string, std::string>& tags) {
  if (tags.size() > kMaxTags) return base::Error::New("too many tags");
  auto shown = [](std::string_view t) { return base::EscapeShort(t, kShownTag); };
  // The map iterates in key order, so the tag reported is the failing one with the smallest key.
  for (const auto& [k, v] : tags) {
    if (k.empty()) return base::Error::New("tags contain an empty key");
    if (k.size() > kMaxTagKey) return base::Errorf("tag {} is too long", shown(k));
    if (v.empty()) return base::Errorf("value for tag {} is empty", shown(k));
    if (v.size() > kMaxTagValue) return base::Errorf("tag value {} is too long", shown(v));
    if (!tagChars(k)) return base::Errorf("tag {} contains invalid characters", shown(k));
    if (!tagChars(v)) return base::Errorf("tag value {} contains invalid characters", shown(v));
  }
  return {};
}

}  // namespace ostrel::kms
