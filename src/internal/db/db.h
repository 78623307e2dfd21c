// The encrypted state database of one node on its page-store file: the root
// key unsealed through the node's HSMs, the cluster information, the latest
// commit record, and the one write path, Apply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/db/change.h"
#include "internal/db/commit.h"
#include "internal/db/database.h"
#include "internal/db/entry.h"
#include "internal/db/errors.h"
#include "internal/db/info.h"
#include "internal/db/options.h"
#include "internal/db/snapshot.h"
#include "key/secret_key.h"
#include "lodestack/db.h"
#include "mtls/identity.h"

namespace ostrel::internal::db {

// Thread-safe, except Close, which must not race with any other use. Reads run
// in their own read transactions beside Apply. A caller never waits for Apply
// while it holds a snapshot stream open: a write that grows the file waits for
// every open read.
class DB final : public Database {
 public:
  // Opens or creates the file (mode 0640, waiting at most 3 seconds for its
  // lock). A new database gets a root key sealed by every HSM that can; every
  // open unseals the root key with the first HSM that succeeds and seals it for
  // configured HSMs without an entry. ctx bounds the HSMs' calls.
  static base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::string& path,
                                                const Options* options = nullptr);

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the file, then wipes the root key and clears the commit record.
  // Returns the page store's close error. Only the accessors may be used after.
  base::Error Close() override;

  db::Info Info() const override { return info_; }
  key::SecretKey RootKey() const override { return rootKey_; }
  // The latest committed change; the zero record before the first and after
  // Close.
  db::Commit Commit() const override;
  // The HSMs holding a sealed root key (tombstones left out), sorted.
  base::Result<std::vector<std::string>> ListHSMs() const override;

  // Applies change and its commit record in one write transaction. On any
  // error nothing is written and no commit number is used.
  base::Error Apply(const Change& change) override;

  // Reads of the enclaves and the objects inside them, each in a read
  // transaction of its own. A missing enclave is sdk::kms::ErrEnclaveNotFound,
  // a missing object ErrKeyNotFound, ErrPolicyNotFound or ErrIdentityNotFound.
  base::Result<pellmor::kms::Enclave> GetEnclave(std::string_view name) const override;
  base::Result<pellmor::kms::SecretKeyRing> GetSecretKeyRing(std::string_view enclave,
                                                             std::string_view name) const override;
  base::Result<pellmor::kms::Identity> GetIdentity(std::string_view enclave,
                                                   const mtls::Identity& identity) const override;
  // The identity and, for one that is not an Admin and names a policy, that
  // policy.
  base::Result<IdentityAndPolicy> GetIdentityAndPolicy(
      std::string_view enclave, const mtls::Identity& identity) const override;
  // Decryption and decoding failures are returned as they are.
  base::Result<pellmor::kms::Policy> GetPolicy(std::string_view enclave,
                                               std::string_view name) const override;

  // Listings from the first name not less than start (see Seq). The sequences
  // hold a copy of the root key and the store.
  Seq<pellmor::kms::Enclave> ListEnclaves(std::string_view start) const override;
  Seq<pellmor::kms::SecretKeyRing> ListSecretKeys(std::string_view enclave,
                                                  std::string_view start) const override;
  Seq<pellmor::kms::Identity> ListIdentities(std::string_view enclave,
                                             std::string_view start) const override;
  Seq<pellmor::kms::Policy> ListPolicies(std::string_view enclave,
                                         std::string_view start) const override;

  // Writes a consistent copy of the whole file.
  lodestack::WriteToResult WriteTo(base::Writer& w) const override;
  // A stream of a consistent copy of the whole file and its exact length; the
  // copy is written by a task of its own, which ends when the copy is read or
  // the stream closed.
  base::Result<SnapshotStream> Snapshot() const override;

 private:
  DB() = default;

  // fn in one read transaction; fn's error, else the end's.
  base::Error read(const std::function<base::Error(lodestack::Tx&)>& fn) const;
  // A listing of kind ("" for the enclaves) inside enclave.
  ListSource listing(std::string_view enclave, std::string_view kind, std::string_view noun,
                     std::string_view start) const;

  // Shared with snapshot tasks, which may end their transaction after Close.
  std::shared_ptr<lodestack::DB> db_;
  std::atomic<std::shared_ptr<const db::Commit>> commit_;
  key::SecretKey rootKey_;
  db::Info info_;
  // Serialises Apply.
  std::mutex applyMu_;
};

}  // namespace ostrel::internal::db
