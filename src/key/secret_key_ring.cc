/*
 * Looks up the versions of a ring by number and loads a ring from its stored message, all or
 * nothing.
 */
#include "key/secret_key_ring.h"

#include "internal/protobuf/key.pb.h"

namespace ostrel::key {

std::pair<uint32_t, SecretKeyVersion> SecretKeyRing::Latest() const {
  auto it = versions_.find(latest_);
  return {latest_, it != versions_.end() ? it->second : SecretKeyVersion()};
}

std::optional<SecretKeyVersion> SecretKeyRing::Get(uint32_t n) const {
  auto it = versions_.find(n == 0 ? latest_ : n);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

base::Error SecretKeyRing::UnmarshalPB(const pellmor::kms::SecretKeyRing& msg) {
  // Filled aside and moved in only after the last version has converted, so an early return leaves
  // the ring as it was.
  Versions versions;
  versions.reserve(msg.versions().size());
  for (const auto& [n, v] : msg.versions()) {
    if (n > msg.total())
      return base::Errorf("key: secret key version '{}' exceeds the key ring total", n);
    // The index operator first inserts an unset version for UnmarshalPB to fill.
    if (base::Error err = versions[n].UnmarshalPB(v)) return err;
  }
  total_ = msg.total();
  latest_ = msg.latest();
  versions_ = std::move(versions);
  return {};
}

}  // namespace ostrel::key
