// The operations of the state database that the cluster state and the server
// use, so that they can run on another implementation (a test's, say).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "internal/db/change.h"
#include "internal/db/commit.h"
#include "internal/db/entry.h"
#include "internal/db/info.h"
#include "internal/db/snapshot.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"
#include "lodestack/tx.h"
#include "mtls/identity.h"

namespace ostrel::internal::db {

// What DB documents for each operation holds for every implementation.
// Implementations are thread-safe except Close, which must not race with any
// other use.
class Database {
 public:
  virtual ~Database() = default;

  virtual base::Error Close() = 0;
  virtual db::Info Info() const = 0;
  virtual key::SecretKey RootKey() const = 0;
  virtual db::Commit Commit() const = 0;
  virtual base::Result<std::vector<std::string>> ListHSMs() const = 0;

  virtual base::Error Apply(const Change& change) = 0;

  virtual base::Result<pellmor::kms::Enclave> GetEnclave(std::string_view name) const = 0;
  virtual base::Result<pellmor::kms::SecretKeyRing> GetSecretKeyRing(
      std::string_view enclave, std::string_view name) const = 0;
  virtual base::Result<pellmor::kms::Identity> GetIdentity(
      std::string_view enclave, const mtls::Identity& identity) const = 0;
  virtual base::Result<IdentityAndPolicy> GetIdentityAndPolicy(
      std::string_view enclave, const mtls::Identity& identity) const = 0;
  virtual base::Result<pellmor::kms::Policy> GetPolicy(std::string_view enclave,
                                                       std::string_view name) const = 0;

  virtual Seq<pellmor::kms::Enclave> ListEnclaves(std::string_view start) const = 0;
  virtual Seq<pellmor::kms::SecretKeyRing> ListSecretKeys(std::string_view enclave,
                                                          std::string_view start) const = 0;
  virtual Seq<pellmor::kms::Identity> ListIdentities(std::string_view enclave,
                                                     std::string_view start) const = 0;
  virtual Seq<pellmor::kms::Policy> ListPolicies(std::string_view enclave,
                                                 std::string_view start) const = 0;

  virtual lodestack::WriteToResult WriteTo(base::Writer& w) const = 0;
  virtual base::Result<SnapshotStream> Snapshot() const = 0;
};

}  // namespace ostrel::internal::db
