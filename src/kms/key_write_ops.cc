// KEY:CREATE, KEY:IMPORT, KEY:IMPORTRING and KEY:DELETE: each checks its
// request and submits one change; nothing is written before Apply.
#include <fmt/format.h>

#include <algorithm>

#include "base/time.h"
#include "internal/db/change.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "key/secret_key_version.h"
#include "kms/key_ops.h"
#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {
namespace {

namespace db = internal::db;

// Upper bound on the versions of one imported ring, tested before the first key is parsed; exactly
// 10000 still pass.
constexpr size_t kMaxRingVersions = 10000;

// A change whose message holds key bytes, wiped once it has been submitted.
template <class C>
struct wipedChange {
  // Copying is deleted because a copy would be a second set of key bytes to keep track of.
  wipedChange() = default;
  wipedChange(const wipedChange&) = delete;
  wipedChange& operator=(const wipedChange&) = delete;
  // Runs on early returns as well, so a message that was only partly filled when a later step
  // failed is wiped too. A CreateSecretKey message holds one version, the ring message a map of
  // them, hence the two branches.
  ~wipedChange() {
    if constexpr (std::is_same_v<C, db::CreateSecretKey>) {
      wipeSecret(*c.Msg.mutable_key());
    } else {
      for (auto& [n, v] : *c.Msg.mutable_versions()) wipeSecret(v);
    }
  }
  C c;
};

// Errors of Apply go back to the caller unchanged, with no log record here.
base::Error apply(opCall& call, const db::Change& change) {
  return call.server.clusterState().Apply(change);
}

// Submits k, made or imported now by the caller, as the next version of name
// with a MAC key of its own.
base::Error submitVersion(opCall& call, std::string_view name, key::SecretKey k, bool imported,
                          bool mustNotExist, std::string_view failed) {
  // The MAC key is generated before the change is built, so a failure here leaves no message to
  // wipe. The caller gets a fixed text; the cause goes to the log only.
  auto mac = key::GenerateHMACKey(key::Hash::SHA256);
  if (!mac) {
    logKeyFailure(call.req, mac.error().Message());
    return sdk::kms::Error(500, "failed to generate key");
  }
  key::SecretKeyVersion v;
  v.Key = std::move(k);
  v.HMACKey = std::move(*mac);
  v.CreatedAt = base::Time::Now();
  v.CreatedBy = call.req.Identity;
  v.IsImported = imported;
  wipedChange<db::CreateSecretKey> change;
  // From this call on the message may hold key bytes, which is why it already sits inside the
  // wiping wrapper. The text in failed lets create and import report this step in their own words.
  if (base::Error err = v.MarshalPB(*change.c.Msg.mutable_key())) {
    logKeyFailure(call.req, err.Message());
    return sdk::kms::Error(500, std::string(failed));
  }
  change.c.Msg.set_enclave(call.req.Enclave);
  change.c.Msg.set_name(std::string(name));
  change.c.Msg.set_mustnotexist(mustNotExist);
  // The result of apply is computed before change is destroyed, so the message is still whole
  // while it is submitted and is wiped right after.
  return apply(call, change.c);
}

}  // namespace

// Name and type are settled before a key is generated, so a refused request costs no key
// generation. The new key goes to submitVersion, which adds the MAC key and the metadata.
base::Error createSecretKey(opCall& call, const sdk::kms::CreateKeyRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto type = secretKeyTypeOf(r.Type);
  if (!type) return type.error();

  auto k = key::GenerateSecretKey(*type);
  if (!k) {
    logKeyFailure(call.req, k.error().Message());
    return sdk::kms::Error(500, "failed to generate key");
  }
  // mustNotExist is the inverse of AddVersion: a plain create sets it, a create that adds a
  // version clears it.
  return submitVersion(call, r.Name, std::move(*k), false, !r.AddVersion, "failed to create key");
}

base::Error importSecretKey(opCall& call, const sdk::kms::ImportKeyRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto type = secretKeyTypeOf(r.Type);
  if (!type) return type.error();

  auto k = key::NewSecretKey(*type, r.Key);
  // Here the key bytes come from the client, so a failure is a 400; in createSecretKey the failed
  // step is the server's own and gives a 500.
  if (!k) {
    logKeyFailure(call.req, k.error().Message());
    return sdk::kms::Error(400, "invalid secret key");
  }
  // An imported key never brings its MAC key: each import gets a new one.
  return submitVersion(call, r.Name, std::move(*k), true, true, "failed to import key");
}

// Builds the whole ring in one message and submits it once after the loop, so a bad version
// anywhere in the list means that none is submitted.
base::Error importSecretKeyRing(opCall& call, const sdk::kms::ImportKeyRingRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  if (r.Versions.empty()) return sdk::kms::Error(400, "secret key ring has no key versions");
  if (r.Versions.size() > kMaxRingVersions)
    return sdk::kms::Error(400, "too many secret key versions");

  // Read once, so that the versions of one import share the same creation time.
  const base::Time now = base::Time::Now();
  wipedChange<db::CreateSecretKeyRing> change;
  auto& versions = *change.c.Msg.mutable_versions();
  for (const sdk::kms::ImportKeyVersion& iv : r.Versions) {
    const uint32_t n = iv.Version;
    // Zero is refused because requests use version 0 to mean the latest one.
    if (n == 0) return sdk::kms::Error(400, "key version must not be zero");
    // Must come before versions[n] below, which would return the existing entry and let a repeated
    // number overwrite the first key.
    if (versions.contains(n))
      return sdk::kms::Error(400, fmt::format("duplicate key version '{}'", n));
    auto type = secretKeyTypeOf(iv.Type);
    if (!type) return type.error();

    key::SecretKeyVersion v;
    auto k = key::NewSecretKey(*type, iv.Key);
    if (!k) {
      logKeyFailure(call.req, k.error().Message());
      return sdk::kms::Error(400, fmt::format("invalid secret key for version '{}'", n));
    }
    v.Key = std::move(*k);
    // A supplied MAC key is kept as it is, so a bad one is the client's 400; for an empty one a
    // key is generated, and failing at that is a 500.
    if (!iv.MACKey.empty()) {
      auto mac = key::NewHMACKey(key::Hash::SHA256, iv.MACKey);
      if (!mac) {
        logKeyFailure(call.req, mac.error().Message());
        return sdk::kms::Error(400, fmt::format("invalid MAC key for version '{}'", n));
      }
      v.HMACKey = std::move(*mac);
    } else {
      auto mac = key::GenerateHMACKey(key::Hash::SHA256);
      if (!mac) {
        logKeyFailure(call.req, mac.error().Message());
        return sdk::kms::Error(500, "failed to generate key");
      }
      v.HMACKey = std::move(*mac);
    }
    v.CreatedAt = now;
    v.CreatedBy = call.req.Identity;
    v.IsImported = true;
    // versions[n] inserts the entry and the key is written straight into it, so it belongs to the
    // wiped message even if marshalling fails.
    if (base::Error err = v.MarshalPB(versions[n])) {
      logKeyFailure(call.req, err.Message());
      return sdk::kms::Error(500, "failed to import key ring");
    }
  }
  change.c.Msg.set_enclave(call.req.Enclave);
  change.c.Msg.set_name(r.Name);
  return apply(call, change.c);
}

// The change names a key and holds no key bytes, so it needs no wipedChange.
base::Error deleteSecretKey(opCall& call, const sdk::kms::DeleteKeyRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  db::DeleteSecretKey change;
  change.Msg.set_enclave(call.req.Enclave);
  change.Msg.set_name(r.Name);
  // Clamped rather than just cast: a cast would turn 4294967297 into 1 and aim the delete at
  // version 1. Now it becomes 4294967295, and a negative number becomes 0.
  change.Msg.set_version(static_cast<uint32_t>(std::clamp<int64_t>(r.Version, 0, UINT32_MAX)));
  change.Msg.set_allversions(r.AllVersions);
  return apply(call, change);
}

}  // namespace ostrel::kms
