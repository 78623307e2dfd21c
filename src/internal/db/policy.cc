// Policies of an enclave, by name in its "policy" bucket, and their
// assignment to User identities and, through them, their service accounts.
// Identities name their policy; nothing keeps the names consistent.
#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/db/object_ops.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "sdk/kms/error.h"
#include "sdk/kms/privilege.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {

// Creating under a name that is already stored replaces the policy. The enclave key is decrypted
// before the bucket is touched, so a damaged enclave is reported ahead of a bucket failure.
base::Error createPolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                         const pellmor::kms::Policy& record, const key::SecretKey& rootKey) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();
  auto policies = e->CreateBucketIfNotExists(kPolicyBucket);
  if (!policies)
    return log::NewError(policies.error(), "db: failed to create bucket {}: {}", kPolicyBucket,
                         policies.error());
  return writeRecord(**policies, name, record, *k, objectPath(enclave, kPolicyBucket, name),
                     "policy", name);
}

base::Error deletePolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view name) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  if (lodestack::Bucket* policies = e->NestedBucket(kPolicyBucket)) {
    lodestack::Cursor c = policies->Cursor();
    lodestack::Item it = c.Seek(name);
    // Seek stops at the first key at or after name: "p" would land on "p1", so without the
    // comparison a prefix would delete another policy.
    if (it && *it.key == name) return c.Delete();
  }
  return sdk::kms::ErrPolicyNotFound;
}

// Writes the policy's name into the identity and its service accounts. Accounts are stored one by
// one, so a failure halfway leaves earlier ones already changed in tx; the caller must discard the
// transaction on error.
base::Error assignPolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view policy,
                         const key::SecretKey& rootKey, std::string_view identity) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  lodestack::Bucket* policies = e->NestedBucket(kPolicyBucket);
  // Presence is enough here: the policy is not decrypted, so one that cannot be read can still be
  // assigned.
  if (policies == nullptr || !policies->Get(policy)) return sdk::kms::ErrPolicyNotFound;
  lodestack::Bucket* ids = e->NestedBucket(kIdentityBucket);
  // A missing bucket, a zero identity and an unknown one all end in the same not-found error.
  std::optional<std::string_view> stored =
      ids == nullptr || isZeroIdentity(identity) ? std::nullopt : ids->Get(identity);
  if (!stored) return sdk::kms::ErrIdentityNotFound;
  // Comes after both lookups, so missing names are reported as such even when the enclave key
  // cannot be decrypted.
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();

  const std::string path = objectPath(enclave, kIdentityBucket, identity);
  pellmor::kms::Identity record;
  PlainBuffer buf(1024);
  if (base::Error err = readRecord(buf, *k, *stored, path, "identity", identity, record))
    return err;
  // Tested before the service account rule, so an Admin's service account gets this message.
  if (record.privilege() == static_cast<uint32_t>(sdk::kms::Privilege::Admin))
    return apiError(409, "cannot assign policy to identity with admin privileges");
  // A service account has its parent's policy.
  if (record.isserviceaccount())
    return apiError(409, "cannot assign policy to service account identity");
  record.set_policy(std::string(policy));

  pellmor::kms::Identity account;
  for (const std::string& text : record.serviceaccounts()) {
    std::optional<std::string_view> v = ids->Get(text);
    // A listed account that is no longer stored is skipped, not an error.
    if (!v) continue;
    const std::string at = objectPath(enclave, kIdentityBucket, text);
    if (base::Error err = readRecord(buf, *k, *v, at, "service account", text, account)) return err;
    // A listed identity that is not a service account is written back with the policy it had.
    if (account.isserviceaccount()) account.set_policy(std::string(policy));
    if (base::Error err = writeRecord(*ids, text, account, *k, at, "service account", text))
      return err;
  }
  // The path used for reading is used again, since it is the associated data that the next read
  // must present.
  return writeRecord(*ids, identity, record, *k, path, "identity", identity);
}

base::Result<pellmor::kms::Policy> DB::GetPolicy(std::string_view enclave,
                                                 std::string_view name) const {
  pellmor::kms::Policy record;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    lodestack::Bucket* e = enclaveBucket(tx, enclave);
    if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
    lodestack::Bucket* policies = e->NestedBucket(kPolicyBucket);
    std::optional<std::string_view> stored =
        policies == nullptr ? std::nullopt : policies->Get(name);
    // Covers a missing policy bucket as well as a missing name, before any decryption.
    if (!stored) return sdk::kms::ErrPolicyNotFound;
    auto k = decryptEnclaveKey(*e, enclave, rootKey_);
    if (!k) return k.error();
    // Unlike the other reads, the failures come back as they are.
    PlainBuffer buf(stored->size());
    if (base::Error err = buf.Open(*k, *stored, objectPath(enclave, kPolicyBucket, name)))
      return err;
    return buf.Decode(record);
  });
  if (err) return base::Fail(err);
  return record;
}

// Starts at start itself: with a, b and c stored, "b" yields b and c.
Seq<pellmor::kms::Policy> DB::ListPolicies(std::string_view enclave, std::string_view start) const {
  return Seq<pellmor::kms::Policy>(listing(enclave, kPolicyBucket, "policy", start));
}

}  // namespace ostrel::internal::db
