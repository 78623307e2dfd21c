// A named key as a ring of numbered versions.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "key/secret_key_version.h"

namespace pellmor::kms {
class SecretKeyRing;
}

namespace ostrel::key {

// The versions of one named key: the highest number ever assigned (numbers
// are never reused), the number that encryption uses by default, and the
// versions by number. Only ever built from its stored message; the state
// database edits the message itself. A plain value: copies may be read from
// any number of threads at once.
class SecretKeyRing {
 public:
  using Versions = std::unordered_map<uint32_t, SecretKeyVersion>;

  // The latest number and its version (an unset version when there is none).
  std::pair<uint32_t, SecretKeyVersion> Latest() const;
  // The version of number n, the latest for 0; nullopt when there is none.
  std::optional<SecretKeyVersion> Get(uint32_t n) const;

  uint32_t Total() const { return total_; }
  const Versions& All() const { return versions_; }

  // Reads every version; a number above Total, or a version that does not
  // convert, fails and leaves the ring unchanged. Latest is not checked.
  base::Error UnmarshalPB(const pellmor::kms::SecretKeyRing& msg);

 private:
  uint32_t total_ = 0;
  uint32_t latest_ = 0;
  Versions versions_;
};

}  // namespace ostrel::key
