// Secret-key rings: one value per key name in an enclave's "key" bucket, the
// ring of its numbered versions under the enclave key. Numbers only grow while
// a ring exists; a ring without versions is removed.
#include <algorithm>
#include <limits>

#include "internal/assert/assert.h"
#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/db/object_ops.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db {

namespace {

// Limits the versions a ring holds at one time, not their numbers: a full ring that loses version
// 1 may still gain version 10001.
constexpr size_t kMaxVersions = 10000;

using Ring = Wiped<pellmor::kms::SecretKeyRing>;

// A stored ring, its bucket and the enclave key that opens it.
struct storedRing {
  lodestack::Bucket* keys;
  // A view, not a copy: callers decode it inside the same transaction, before they change the
  // bucket.
  std::string_view stored;
  key::SecretKey enclaveKey;
};

// The order of the checks decides which error the caller sees: the enclave, then the name, then
// the enclave key. A missing "key" bucket counts as a missing name, and a missing name is reported
// even where the enclave key cannot be decrypted.
base::Result<storedRing> findRing(lodestack::Tx& tx, std::string_view enclave,
                                  std::string_view name, const key::SecretKey& rootKey) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return base::Fail(sdk::kms::ErrEnclaveNotFound);
  lodestack::Bucket* keys = e->NestedBucket(kKeyBucket);
  std::optional<std::string_view> stored = keys == nullptr ? std::nullopt : keys->Get(name);
  if (!stored) return base::Fail(sdk::kms::ErrKeyNotFound);
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return base::Fail(k.error());
  return storedRing{keys, *stored, std::move(*k)};
}

}  // namespace

// Adds one version to the ring, starting a ring if the name is new, by decoding the whole ring,
// extending it and writing it back. With mustNotExist an existing name is refused before anything
// is decrypted.
base::Error createSecretKey(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                            const pellmor::kms::SecretKeyVersion& version, bool mustNotExist,
                            const key::SecretKey& rootKey) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  auto keys = e->CreateBucketIfNotExists(kKeyBucket);
  if (!keys)
    return log::NewError(keys.error(), "db: failed to create bucket {}: {}", kKeyBucket,
                         keys.error());
  std::optional<std::string_view> stored = (*keys)->Get(name);
  if (stored && mustNotExist) return sdk::kms::ErrKeyExists;
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();

  Ring ring;
  // Reading and writing must use the same path; the delete, import and get code build it from the
  // same three parts.
  const std::string ad = objectPath(enclave, kKeyBucket, name);
  if (stored) {
    PlainBuffer buf(stored->size());
    if (base::Error err = readRecord(buf, *k, *stored, ad, "secret key", name, ring.msg))
      return err;
    // At 4294967295 the addition below would wrap to 0, which deleteSecretKey takes to mean the
    // latest version. This can stop a ring that holds a single version.
    if (ring.msg.total() == std::numeric_limits<uint32_t>::max())
      return apiError(409,
                      "secret key version limit exceeded: no more secret key versions "
                      "available");
    if (ring.msg.versions_size() >= static_cast<int>(kMaxVersions))
      return apiError(409, "too many secret key versions");
  }
  // Counts on from total, not from latest: after version 3 of 1, 2, 3 is deleted, latest is 2 but
  // total is still 3, so the next version is 4. A new ring has total 0 and starts at 1.
  const uint32_t n = ring.msg.total() + 1;
  assert::Never(n == 0);
  ring.msg.set_total(n);
  (*ring.msg.mutable_versions())[n] = version;
  ring.msg.set_latest(n);
  return writeRecord(**keys, name, ring.msg, *k, ad, "secret key", name);
}

// Stores a complete ring under a new name. The versions are checked before the database is
// touched, gaps in their numbers are kept, and the highest becomes both total and latest:
// importing 3 and 7 sets both to 7, so the next version is 8.
base::Error createSecretKeyRing(
    lodestack::Tx& tx, std::string_view enclave, std::string_view name,
    const ::google::protobuf::Map<uint32_t, pellmor::kms::SecretKeyVersion>& versions,
    const key::SecretKey& rootKey) {
  if (versions.empty()) return apiError(400, "secret key ring has no key versions");
  if (versions.size() > kMaxVersions) return apiError(400, "too many secret key versions");
  uint32_t highest = 0;
  for (const auto& [n, v] : versions) {
    // Deletion reads 0 as "the latest", so a version stored under 0 could not be addressed by its
    // number.
    if (n == 0) return apiError(400, "invalid secret key version");
    highest = std::max(highest, n);
  }
  // A version that could not be read back must not be stored.
  for (const auto& [n, v] : versions)
    if (base::Error err = checkKeyVersion(v)) return err;

  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  auto keys = e->CreateBucketIfNotExists(kKeyBucket);
  if (!keys)
    return log::NewError(keys.error(), "db: failed to create bucket {}: {}", kKeyBucket,
                         keys.error());
  // Only the presence of the name counts, so an import does not replace a ring, not even one that
  // can no longer be decrypted.
  if ((*keys)->Get(name)) return sdk::kms::ErrKeyExists;
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();

  Ring ring;
  *ring.msg.mutable_versions() = versions;
  ring.msg.set_total(highest);
  ring.msg.set_latest(highest);
  return writeRecord(**keys, name, ring.msg, *k, objectPath(enclave, kKeyBucket, name),
                     "secret key", name);
}

// Removes one version, the latest if version is 0, and writes the rest back. Total is left alone,
// which is what keeps a deleted number from being given out again.
base::Error deleteSecretKey(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                            uint32_t version, const key::SecretKey& rootKey) {
  auto found = findRing(tx, enclave, name, rootKey);
  if (!found) return found.error();
  lodestack::Bucket* keys = found->keys;
  const key::SecretKey& k = found->enclaveKey;

  Ring ring;
  const std::string ad = objectPath(enclave, kKeyBucket, name);
  PlainBuffer buf(found->stored.size());
  if (base::Error err = readRecord(buf, k, found->stored, ad, "secret key ring", name, ring.msg))
    return err;
  if (version == 0) version = ring.msg.latest();
  auto& all = *ring.msg.mutable_versions();
  auto it = all.find(version);
  if (it == all.end()) return apiError(404, "key version does not exist");
  // Erasing only releases the entry, so the key must be cleared while it can still be reached.
  wipe(it->second);
  all.erase(it);

  // Removing the name discards total as well, so a later ring of this name starts again at 1.
  if (all.empty()) {
    if (base::Error err = keys->Delete(name))
      return log::NewError(err, "db: failed to delete secret key version {} v{}: {}", name, version,
                           err);
    return {};
  }
  // The map has no order, so a new latest has to be searched for: deleting 4 from 1, 2, 4 gives 2,
  // while deleting 2 leaves 4.
  if (version >= ring.msg.latest()) {
    uint32_t highest = 0;
    for (const auto& [n, v] : all) highest = std::max(highest, n);
    ring.msg.set_latest(highest);
  }
  assert::Always(all.contains(ring.msg.latest()));
  return writeRecord(*keys, name, ring.msg, k, ad, "secret key ring", name);
}

base::Error deleteSecretKeyRing(lodestack::Tx& tx, std::string_view enclave,
                                std::string_view name) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  lodestack::Bucket* keys = e->NestedBucket(kKeyBucket);
  if (keys == nullptr) return sdk::kms::ErrKeyNotFound;
  // Not decrypted: a ring that no longer decrypts can still be deleted.
  lodestack::Cursor c = keys->Cursor();
  // Seek stops at the first key at or after the name, so "k1" may land on "k10"; the comparison
  // keeps a neighbour from being deleted. An item without a value is a nested bucket, not a ring.
  lodestack::Item it = c.Seek(name);
  if (!it || *it.key != name || !it.value) return sdk::kms::ErrKeyNotFound;
  if (base::Error err = c.Delete())
    return log::NewError(err, "db: failed to delete secret key ring {}: {}", name, err);
  return {};
}

base::Result<pellmor::kms::SecretKeyRing> DB::GetSecretKeyRing(std::string_view enclave,
                                                               std::string_view name) const {
  pellmor::kms::SecretKeyRing ring;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    auto found = findRing(tx, enclave, name, rootKey_);
    if (!found) return found.error();
    PlainBuffer buf(found->stored.size());
    return readRecord(buf, found->enclaveKey, found->stored, objectPath(enclave, kKeyBucket, name),
                      "secret key ring", name, ring);
  });
  if (err) {
    // A failed read can leave part of the ring filled in, and this plain message is not a Ring, so
    // it is cleared by hand.
    wipe(ring);
    return base::Fail(err);
  }
  return ring;
}

Seq<pellmor::kms::SecretKeyRing> DB::ListSecretKeys(std::string_view enclave,
                                                    std::string_view start) const {
  ListSource src = listing(enclave, kKeyBucket, "secret key ring", start);
  // The listing handles messages by their base type; the cast holds because this sequence yields
  // SecretKeyRing messages.
  src.wipe = [](::google::protobuf::Message& m) {
    wipe(static_cast<pellmor::kms::SecretKeyRing&>(m));
  };
  return Seq<pellmor::kms::SecretKeyRing>(std::move(src));
}

}  // namespace ostrel::internal::db
