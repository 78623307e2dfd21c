// The writes on enclaves and the objects inside them, called by the Apply of
// the change types 3 to 11 and 14 inside the change's write transaction. Each
// returns the API error of its refusal (404 "enclave does not exist", ...) or
// a "db: " error; the caller rolls the transaction back on any error.
//
// The change's Apply has already refused what a peer can send malformed: a
// CreateEnclave without its record or with an unreadable key, a
// CreateSecretKey without a readable version, a CreatePolicy without its
// policy.
#pragma once

#include <google/protobuf/map.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/key.pb.h"
#include "key/secret_key.h"
#include "lodestack/tx.h"

namespace ostrel::internal::db {

// Enclaves.
base::Error createEnclave(lodestack::Tx& tx, std::string_view name,
                          const pellmor::kms::Enclave& record, const key::SecretKey& rootKey);
base::Error deleteEnclave(lodestack::Tx& tx, std::string_view name);

// Secret-key rings.
base::Error createSecretKey(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                            const pellmor::kms::SecretKeyVersion& version, bool mustNotExist,
                            const key::SecretKey& rootKey);
base::Error deleteSecretKey(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                            uint32_t version, const key::SecretKey& rootKey);
base::Error deleteSecretKeyRing(lodestack::Tx& tx, std::string_view enclave, std::string_view name);
// The versions arrive unchecked: after its own checks it must refuse every
// version that checkKeyVersion refuses, so that no unreadable version is
// stored.
base::Error createSecretKeyRing(
    lodestack::Tx& tx, std::string_view enclave, std::string_view name,
    const ::google::protobuf::Map<uint32_t, pellmor::kms::SecretKeyVersion>& versions,
    const key::SecretKey& rootKey);

// Identities. record is the new identity as the change describes it (no
// policy, no service accounts); parentPrivilege is the creator's privilege.
base::Error createIdentity(lodestack::Tx& tx, std::string_view enclave, std::string_view identity,
                           uint32_t parentPrivilege, const pellmor::kms::Identity& record,
                           const key::SecretKey& rootKey);
base::Error deleteIdentity(lodestack::Tx& tx, std::string_view enclave, std::string_view identity,
                           const key::SecretKey& rootKey);

// Policies.
base::Error createPolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view name,
                         const pellmor::kms::Policy& record, const key::SecretKey& rootKey);
base::Error deletePolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view name);
base::Error assignPolicy(lodestack::Tx& tx, std::string_view enclave, std::string_view policy,
                         const key::SecretKey& rootKey, std::string_view identity);

// Whether a stored key version can be read back: a key and an HMAC key of the
// right lengths and kinds, and a well-formed creator. The error names what is
// wrong, never the key bytes.
base::Error checkKeyVersion(const pellmor::kms::SecretKeyVersion& version);

}  // namespace ostrel::internal::db
