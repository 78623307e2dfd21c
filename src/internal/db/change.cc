/*
 * Carries out each kind of change inside a write transaction and builds an empty change from its
 * type number. Where a message must hold a nested part, Apply checks for it first, because an
 * unset protobuf field reads as a default value. The work then goes to the object operations, or
 * the sealed root-key record is read, edited and written back. A returned error makes the caller
 * roll back, so a step need not undo itself.
 */
#include "internal/db/change.h"

#include "internal/assert/assert.h"
#include "internal/db/errors.h"
#include "internal/db/layout.h"
#include "internal/db/object_ops.h"
#include "internal/db/sealed_root_key.h"
#include "internal/log/logger.h"
#include "key/secret_key_version.h"

namespace ostrel::internal::db {

// Decodes into a throwaway value just to learn whether the version is valid; what gets stored is
// the message itself.
base::Error checkKeyVersion(const pellmor::kms::SecretKeyVersion& version) {
  key::SecretKeyVersion v;
  if (base::Error err = v.UnmarshalPB(version))
    return log::NewError(err, "db: invalid secret key version: {}", err);
  return {};
}

base::Error AddNode::Apply(lodestack::Tx&, const key::SecretKey&) const { return {}; }

base::Error RemoveNode::Apply(lodestack::Tx&, const key::SecretKey&) const { return {}; }

base::Error CreateEnclave::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  if (!Msg.has_enclave() || !Msg.enclave().has_key())
    return log::NewError("db: invalid enclave {}: no enclave key", Msg.name());
  // k is dropped after the check: it proves that the key decodes, for example that its length is
  // right (16 bytes are refused).
  key::SecretKey k;
  if (base::Error err = k.UnmarshalPB(Msg.enclave().key()))
    return log::NewError(err, "db: invalid enclave key {}: {}", Msg.name(), err);
  return createEnclave(tx, Msg.name(), Msg.enclave(), rootKey);
}

base::Error DeleteEnclave::Apply(lodestack::Tx& tx, const key::SecretKey&) const {
  return deleteEnclave(tx, Msg.name());
}

base::Error CreateSecretKey::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  if (!Msg.has_key()) return log::NewError("db: invalid secret key {}: no key version", Msg.name());
  if (base::Error err = checkKeyVersion(Msg.key())) return err;
  return createSecretKey(tx, Msg.enclave(), Msg.name(), Msg.key(), Msg.mustnotexist(), rootKey);
}

// With allversions set, version is ignored. The single-version path is given the root key because
// a ring is stored as one encrypted record holding its versions.
base::Error DeleteSecretKey::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  if (Msg.allversions()) return deleteSecretKeyRing(tx, Msg.enclave(), Msg.name());
  return deleteSecretKey(tx, Msg.enclave(), Msg.name(), Msg.version(), rootKey);
}

base::Error CreateIdentity::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  // A new identity starts without a policy and without service accounts.
  pellmor::kms::Identity record;
  record.set_privilege(Msg.privilege());
  *record.mutable_createdat() = Msg.createdat();
  record.set_createdby(Msg.createdby());
  record.set_isserviceaccount(Msg.isserviceaccount());
  *record.mutable_tags() = Msg.tags();
  return createIdentity(tx, Msg.enclave(), Msg.identity(), Msg.parentprivilege(), record, rootKey);
}

base::Error DeleteIdentity::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  return deleteIdentity(tx, Msg.enclave(), Msg.identity(), rootKey);
}

base::Error CreatePolicy::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  // Without this check an unset policy would read as an empty one and be stored. A policy that is
  // set but empty passes.
  if (!Msg.has_policy()) return log::NewError("db: invalid policy {}: no policy", Msg.name());
  return createPolicy(tx, Msg.enclave(), Msg.name(), Msg.policy(), rootKey);
}

base::Error DeletePolicy::Apply(lodestack::Tx& tx, const key::SecretKey&) const {
  return deletePolicy(tx, Msg.enclave(), Msg.name());
}

base::Error AssignPolicy::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  return assignPolicy(tx, Msg.enclave(), Msg.policy(), rootKey, Msg.identity());
}

base::Error AddHSM::Apply(lodestack::Tx& tx, const key::SecretKey&) const {
  // The server core never builds these; a peer could send them.
  if (Msg.name().empty()) return log::NewError("db: invalid HSM entry: no HSM name");
  // An empty value is how the record marks a removed entry, so storing one would turn an add into
  // a removal.
  if (Msg.sealedkey().empty())
    return log::NewError("db: invalid HSM entry {}: no sealed key", Msg.name());
  auto record = readSealedRootKey(tx);
  if (!record) return record.error();
  auto& keys = *record->mutable_keys();
  if (!Msg.overwrite()) {
    // A tombstone counts as free: after b is removed, adding b succeeds without overwrite, while a
    // non-empty entry is refused.
    auto it = keys.find(Msg.name());
    if (it != keys.end() && !it->second.empty())
      return log::NewError("db: sealed root encryption key entry already exists");
  }
  keys[Msg.name()] = Msg.sealedkey();
  return writeSealedRootKey(tx, *record);
}

base::Error RemoveHSM::Apply(lodestack::Tx& tx, const key::SecretKey&) const {
  auto record = readSealedRootKey(tx);
  if (!record) return record.error();
  base::Error err = removeSealedKey(*record, Msg.name());
  // Success and not an error, so the change still takes a commit number although the record is not
  // written.
  if (base::Is(err, ErrNoSealedRootKey)) return {};  // nothing to remove
  if (err)
    return log::NewError(err, "db: failed to remove sealed root encryption key entry: {}", err);
  return writeSealedRootKey(tx, *record);
}

base::Error CreateSecretKeyRing::Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const {
  return createSecretKeyRing(tx, Msg.enclave(), Msg.name(), Msg.versions(), rootKey);
}

// The labels come from the classes' kType, so two classes with the same number would not compile.
// A new change type needs a case here, or receivers get nullptr for it.
std::unique_ptr<Change> ChangeTypeOf(uint32_t type) {
  std::unique_ptr<Change> c;
  switch (type) {
    case AddNode::kType:
      c = std::make_unique<AddNode>();
      break;
    case RemoveNode::kType:
      c = std::make_unique<RemoveNode>();
      break;
    case CreateEnclave::kType:
      c = std::make_unique<CreateEnclave>();
      break;
    case DeleteEnclave::kType:
      c = std::make_unique<DeleteEnclave>();
      break;
    case CreateSecretKey::kType:
      c = std::make_unique<CreateSecretKey>();
      break;
    case DeleteSecretKey::kType:
      c = std::make_unique<DeleteSecretKey>();
      break;
    case CreateIdentity::kType:
      c = std::make_unique<CreateIdentity>();
      break;
    case DeleteIdentity::kType:
      c = std::make_unique<DeleteIdentity>();
      break;
    case CreatePolicy::kType:
      c = std::make_unique<CreatePolicy>();
      break;
    case DeletePolicy::kType:
      c = std::make_unique<DeletePolicy>();
      break;
    case AssignPolicy::kType:
      c = std::make_unique<AssignPolicy>();
      break;
    case AddHSM::kType:
      c = std::make_unique<AddHSM>();
      break;
    case RemoveHSM::kType:
      c = std::make_unique<RemoveHSM>();
      break;
    case CreateSecretKeyRing::kType:
      c = std::make_unique<CreateSecretKeyRing>();
      break;
    default:
      return nullptr;
  }
  // Catches a case that builds the wrong class, such as number 5 giving something other than
  // CreateSecretKey.
  assert::Always(c->Type() == type);
  return c;
}

}  // namespace ostrel::internal::db
