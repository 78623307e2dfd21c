// The text rules of names (enclaves, keys, policies, identities), listing
// prefixes and identity tags. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::kms {

// 1 to 80 bytes of ASCII letters, digits, "_", ":" and "-"; "-" neither first
// nor last; not "_" or ":" alone.
bool validName(std::string_view name);

// Empty, or 1 to 80 bytes of ASCII letters, digits, "_", ":" and "-".
bool validPrefix(std::string_view prefix);

// 400 "<what> '<name>' is empty, too long or contains invalid characters"
// unless validName.
base::Error checkName(std::string_view what, std::string_view name);

// 400 "prefix '...' is too long or contains invalid characters" unless
// validPrefix; the listing prefix check of keys, policies and identities.
base::Error checkListPrefix(std::string_view prefix);

// At most 32 tags with keys of 1 to 64 and values of 1 to 256 bytes of ASCII
// letters, digits, "-", "_", "." and "/". The error is a plain one, naming the
// first failing tag.
base::Error verifyTags(const std::map<std::string, std::string>& tags);

}  // namespace ostrel::kms
