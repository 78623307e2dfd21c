// What the state database keeps in its page-store file and where:
//
//   cluster/root               SealedRootKey, not encrypted
//   cluster/info               Info, under the root key
//   cluster/commit             Commit, under the root key
//   enclave/E/.meta            Enclave, under the root key
//   enclave/E/key/N            SecretKeyRing, under the enclave key
//   enclave/E/policy/N         Policy, under the enclave key
//   enclave/E/identity/I       Identity, under the enclave key
//
// Every encrypted value takes its path (the parts joined with "/") as
// associated data, so a value moved to another place fails to decrypt. Names
// never contain "/", so two places never share associated data.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/protobuf/db.pb.h"
#include "lodestack/cursor.h"
#include "lodestack/tx.h"

namespace ostrel::internal::db {

inline constexpr std::string_view kClusterBucket = "cluster";
inline constexpr std::string_view kEnclaveBucket = "enclave";
inline constexpr std::string_view kPolicyBucket = "policy";
inline constexpr std::string_view kIdentityBucket = "identity";
inline constexpr std::string_view kKeyBucket = "key";
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kCommitKey = "commit";
inline constexpr std::string_view kMetaKey = ".meta";
inline constexpr std::string_view kInfoKey = "info";

// The parts with one "/" between them: the associated data of a path.
std::string join(std::span<const std::string_view> parts);
inline std::string join(std::initializer_list<std::string_view> parts) {
  return join(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Positions c at the first key not less than start (the first key for an
// empty start) and returns that item.
lodestack::Item seek(lodestack::Cursor& c, std::string_view start);

// The sealed-root-key record, in a read or write transaction.
base::Result<pellmor::kms::SealedRootKey> readSealedRootKey(lodestack::Tx& tx);
// Stores the record under cluster/root, creating the bucket when missing.
base::Error writeSealedRootKey(lodestack::Tx& tx, const pellmor::kms::SealedRootKey& record);

}  // namespace ostrel::internal::db
