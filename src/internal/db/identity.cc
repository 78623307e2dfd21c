// Identities of an enclave, by identity text in its "identity" bucket. A
// service account belongs to the identity that created it: the parent lists
// it, and deleting the parent deletes it.
#include <algorithm>

#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/db/object_ops.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "sdk/kms/error.h"
#include "sdk/kms/privilege.h"

namespace ostrel::internal::db {

namespace {

using sdk::kms::Privilege;

// Cast to uint32_t because the record's privilege field and parentPrivilege are plain numbers,
// compared with these directly.
constexpr uint32_t kSysAdmin = static_cast<uint32_t>(Privilege::SysAdmin);
constexpr uint32_t kAdmin = static_cast<uint32_t>(Privilege::Admin);
constexpr uint32_t kUser = static_cast<uint32_t>(Privilege::User);

// Deletes the service accounts that parent lists. One that can no longer be
// read is deleted unread; one that is not a service account stops the change.
base::Error deleteServiceAccounts(lodestack::Bucket& ids, std::string_view enclave,
                                  const pellmor::kms::Identity& parent, const key::SecretKey& k) {
  PlainBuffer buf(1024);
  pellmor::kms::Identity account;
  for (const std::string& text : parent.serviceaccounts()) {
    std::optional<std::string_view> stored = ids.Get(text);
    // A listed text without a record is passed over, so a stale entry in the parent's list does
    // not block deleting the parent.
    if (!stored) continue;
    if (buf.Open(k, *stored, objectPath(enclave, kIdentityBucket, text))) {
      if (base::Error err = ids.Delete(text))
        return log::NewError(
            err, "db: failed to delete service account {} that could not be decrypted: {}", text,
            err);
      continue;
    }
    // The value opened but does not parse. It is deleted like one that did not open, and neither
    // reaches the kind check below.
    if (buf.Decode(account)) {
      if (base::Error err = ids.Delete(text))
        return log::NewError(
            err, "db: failed to delete service account {} that could not be unmarshaled: {}", text,
            err);
      continue;
    }
    // The cascade goes one level deep, so an account with accounts of its own is refused rather
    // than leaving those behind. Accounts earlier in the list are already deleted in this
    // transaction by then, so the caller must not commit after an error.
    if (!account.isserviceaccount() || account.serviceaccounts_size() > 0)
      return log::NewError(
          "db: failed to delete service account {}: identity is not a service "
          "account",
          text);
    if (base::Error err = ids.Delete(text))
      return log::NewError(err, "db: failed to delete service account {}: {}", text, err);
  }
  return {};
}

}  // namespace

// Checks run from cheap to costly and the first failure decides the error: privilege rules and
// identity text, then the enclave, its key, the existing record, and last the parent. For a
// service account two records change, the parent's list and the new record, so both writes must be
// committed together or not at all.
base::Error createIdentity(lodestack::Tx& tx, std::string_view enclave, std::string_view identity,
                           uint32_t parentPrivilege, const pellmor::kms::Identity& record,
                           const key::SecretKey& rootKey) {
  const uint32_t privilege = record.privilege();
  const bool account = record.isserviceaccount();
  if (privilege == kSysAdmin) return apiError(422, "cannot create sysadmin within enclave");
  if (account && parentPrivilege == kSysAdmin)
    return apiError(422, "cannot create sysadmin service account within enclave");
  // A User may ask for a User service account and nothing else. Privilege 0 asked by a User is
  // also denied here, before the invalid privilege error below can be reached.
  if (parentPrivilege == kUser && !(account && privilege == kUser))
    return sdk::kms::ErrAccessDenied;
  // An identity without a privilege (or an unknown one) would be neither
  // Admin nor User to the access checks.
  if (privilege != kAdmin && privilege != kUser)
    return log::NewError("db: invalid identity {}: invalid privilege {}", identity,
                         sdk::kms::String(static_cast<Privilege>(privilege)));
  if (isZeroIdentity(identity))
    return log::NewError("db: invalid identity: the zero identity cannot be stored");

  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  // Decrypted before the lookup of the identity, so a damaged enclave key is reported even if the
  // identity already exists. deleteIdentity does it the other way round.
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();
  // The bucket appears with the enclave's first identity, which is why the delete and read paths
  // have to cope with it being absent.
  auto ids = e->CreateBucketIfNotExists(kIdentityBucket);
  if (!ids)
    return log::NewError(ids.error(), "db: failed to create bucket {}: {}", kIdentityBucket,
                         ids.error());
  // Presence of the key is enough; the stored value is not opened. A record that no longer
  // decrypts therefore still blocks a create under its text.
  if ((*ids)->Get(identity)) return apiError(409, "identity already exists");

  pellmor::kms::Identity out = record;
  if (account) {
    const std::string& parentText = record.createdby();
    std::optional<std::string_view> stored = (*ids)->Get(parentText);
    // A missing parent gives access denied, not identity not found. An empty createdby ends here
    // as well.
    if (!stored) return sdk::kms::ErrAccessDenied;
    const std::string parentPath = objectPath(enclave, kIdentityBucket, parentText);
    pellmor::kms::Identity parent;
    PlainBuffer buf(stored->size());
    if (base::Error err = readRecord(buf, *k, *stored, parentPath, "identity", parentText, parent))
      return err;
    // Accounts cannot own accounts. deleteServiceAccounts relies on this, as it does not descend
    // into the accounts it deletes.
    if (parent.isserviceaccount()) return sdk::kms::ErrAccessDenied;
    // A User's account acts under its creator's policy: without it, it could
    // do nothing, and no policy can be assigned to an account.
    if (parentPrivilege == kUser) out.set_policy(parent.policy());
    const auto& listed = parent.serviceaccounts();
    // A text the parent already lists is not added again, and the parent's record is then left
    // unwritten.
    if (std::find(listed.begin(), listed.end(), identity) == listed.end()) {
      parent.add_serviceaccounts(std::string(identity));
      if (base::Error err =
              writeRecord(**ids, parentText, parent, *k, parentPath, "identity", parentText))
        return err;
    }
  }
  return writeRecord(**ids, identity, out, *k, objectPath(enclave, kIdentityBucket, identity),
                     "identity", identity);
}

// Looks the identity up before decrypting the enclave key, so a missing identity is reported as
// such even where the key is damaged. A service account is first taken off its parent's list; any
// other identity first has its accounts deleted. Its own record goes last, after every step that
// can refuse.
base::Error deleteIdentity(lodestack::Tx& tx, std::string_view enclave, std::string_view identity,
                           const key::SecretKey& rootKey) {
  lodestack::Bucket* e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  lodestack::Bucket* ids = e->NestedBucket(kIdentityBucket);
  std::optional<std::string_view> stored = ids == nullptr ? std::nullopt : ids->Get(identity);
  if (!stored) return sdk::kms::ErrIdentityNotFound;
  auto k = decryptEnclaveKey(*e, enclave, rootKey);
  if (!k) return k.error();

  pellmor::kms::Identity record;
  PlainBuffer buf(1024);
  if (base::Error err = readRecord(buf, *k, *stored, objectPath(enclave, kIdentityBucket, identity),
                                   "identity", identity, record))
    return err;

  if (record.isserviceaccount()) {
    const std::string& parentText = record.createdby();
    // With the parent gone there is no list to mend and the account is deleted alone. A parent
    // that is stored but cannot be read stops the deletion instead.
    if (std::optional<std::string_view> p = ids->Get(parentText)) {
      const std::string parentPath = objectPath(enclave, kIdentityBucket, parentText);
      pellmor::kms::Identity parent;
      if (base::Error err =
              readRecord(buf, *k, *p, parentPath, "parent identity", parentText, parent))
        return err;
      auto* listed = parent.mutable_serviceaccounts();
      // Drops every occurrence and keeps the order of the rest: removing S1 from S1, S2, S1, S3
      // leaves S2, S3.
      listed->erase(std::remove(listed->begin(), listed->end(), identity), listed->end());
      if (base::Error err =
              writeRecord(*ids, parentText, parent, *k, parentPath, "parent identity", parentText))
        return err;
    }
  } else if (base::Error err = deleteServiceAccounts(*ids, enclave, record, *k)) {
    return err;
  }
  return ids->Delete(identity);
}

namespace {

// The identity's record in a read transaction.
base::Error getIdentity(lodestack::Tx& tx, std::string_view enclave, std::string_view text,
                        const key::SecretKey& rootKey, lodestack::Bucket*& e,
                        std::optional<key::SecretKey>& k, pellmor::kms::Identity& record) {
  e = enclaveBucket(tx, enclave);
  if (e == nullptr) return sdk::kms::ErrEnclaveNotFound;
  lodestack::Bucket* ids = e->NestedBucket(kIdentityBucket);
  // A missing bucket counts as a missing identity, since an enclave has none until its first
  // identity is created.
  std::optional<std::string_view> stored = ids == nullptr ? std::nullopt : ids->Get(text);
  if (!stored) return sdk::kms::ErrIdentityNotFound;
  auto ek = decryptEnclaveKey(*e, enclave, rootKey);
  if (!ek) return ek.error();
  // Handed back together with e, so that GetIdentityAndPolicy can open the policy without
  // decrypting the enclave key again. The bucket pointer must not be used after the transaction
  // ends.
  k = *ek;
  PlainBuffer buf(stored->size());
  return readRecord(buf, *k, *stored, objectPath(enclave, kIdentityBucket, text), "identity", text,
                    record);
}

}  // namespace

base::Result<pellmor::kms::Identity> DB::GetIdentity(std::string_view enclave,
                                                     const mtls::Identity& identity) const {
  pellmor::kms::Identity record;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    lodestack::Bucket* e = nullptr;
    std::optional<key::SecretKey> k;
    return getIdentity(tx, enclave, identity.String(), rootKey_, e, k, record);
  });
  if (err) return base::Fail(err);
  return record;
}

// Reads the identity and its policy in one transaction, so the two belong to the same state of the
// database. If the policy cannot be read the whole call fails, and the identity is not returned
// either.
base::Result<IdentityAndPolicy> DB::GetIdentityAndPolicy(std::string_view enclave,
                                                         const mtls::Identity& identity) const {
  IdentityAndPolicy out;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    lodestack::Bucket* e = nullptr;
    std::optional<key::SecretKey> k;
    if (base::Error err = getIdentity(tx, enclave, identity.String(), rootKey_, e, k, out.Identity))
      return err;
    const std::string& name = out.Identity.policy();
    // An Admin's policy name is ignored, even if it names a stored policy. In this case, and for a
    // User without a policy, Policy stays unset and the call succeeds.
    if (out.Identity.privilege() == kAdmin || name.empty()) return {};
    lodestack::Bucket* policies = e->NestedBucket(kPolicyBucket);
    std::optional<std::string_view> stored =
        policies == nullptr ? std::nullopt : policies->Get(name);
    // The record can still name a policy that has since been deleted; this is an error, not an
    // identity without a policy.
    if (!stored) return sdk::kms::ErrPolicyNotFound;
    PlainBuffer buf(stored->size());
    pellmor::kms::Policy policy;
    if (base::Error err = readRecord(buf, *k, *stored, objectPath(enclave, kPolicyBucket, name),
                                     "policy", name, policy))
      return err;
    out.Policy = std::move(policy);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

// Service accounts are listed too, since they share the bucket with the other identities. The word
// "identity" is the noun for error messages.
Seq<pellmor::kms::Identity> DB::ListIdentities(std::string_view enclave,
                                               std::string_view start) const {
  return Seq<pellmor::kms::Identity>(listing(enclave, kIdentityBucket, "identity", start));
}

}  // namespace ostrel::internal::db
