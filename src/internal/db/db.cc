/*
 * Closes the database, lists its HSMs and applies changes. Reads share a helper that opens a read
 * transaction and rolls it back whatever the callback returns. Writes run one at a time and put a
 * change and its commit record into the same transaction. The record in memory is replaced only
 * after that transaction commits, so Commit, which takes no lock, does not report a change that
 * was rolled back.
 */
#include "internal/db/db.h"

#include <algorithm>

#include "internal/assert/assert.h"
#include "internal/db/cleanse.h"
#include "internal/db/layout.h"
#include "internal/log/logger.h"
#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/marshal.h"
#include "key/secret_key.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {

DB::~DB() {
  if (db_) Close();
}

base::Error DB::Close() {
  base::Error err;
  if (db_) err = db_->Close();
  // The root key and the commit record are dropped even when the store fails to close.
  rootKey_ = key::SecretKey{};
  commit_.store(nullptr);
  return err;
}

db::Commit DB::Commit() const {
  // The loaded pointer keeps this record alive while it is copied, even if Apply publishes a newer
  // one meanwhile.
  std::shared_ptr<const db::Commit> c = commit_.load();
  return c ? *c : db::Commit{};
}

base::Error DB::read(const std::function<base::Error(lodestack::Tx&)>& fn) const {
  auto tx = db_->Begin(false);
  if (!tx) return tx.error();
  if (base::Error err = fn(**tx)) {
    (*tx)->Rollback();
    return err;
  }
  return (*tx)->Rollback();
}

base::Result<std::vector<std::string>> DB::ListHSMs() const {
  std::vector<std::string> names;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    auto record = readSealedRootKey(tx);
    if (!record) return record.error();
    for (const auto& [name, sealed] : record->keys())
      if (!sealed.empty()) names.push_back(name);
    return {};
  });
  if (err) return base::Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Stores c under cluster/commit, encrypted under the root key.
base::Error writeCommit(lodestack::Tx& tx, const db::Commit& c, const key::SecretKey& rootKey) {
  auto b = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!b)
    return log::NewError(b.error(), "db: failed to create bucket {}: {}", kClusterBucket,
                         b.error());
  // The message and the encoding hold the change's keys: both are cleared.
  pellmor::kms::Commit msg;
  base::Error marshalled = c.MarshalPB(msg);
  auto data = marshalled ? base::Result<base::Bytes>(base::Fail(marshalled))
                         : sdk::kms::protobuf::EncodeBinary(msg);
  // Wiped before the result is checked, so a failed encoding clears the message too.
  cleanse(*msg.mutable_change());
  if (!data) return log::NewError(data.error(), "db: failed to marshal commit: {}", data.error());
  // The path is bound to the ciphertext as associated data, so the record decrypts only as
  // cluster/commit.
  auto sealed = rootKey.Encrypt(*data, base::AsBytes(join({kClusterBucket, kCommitKey})));
  cleanse(*data);
  if (!sealed)
    return log::NewError(sealed.error(), "db: failed to encrypt commit: {}", sealed.error());
  if (base::Error err = (*b)->Put(kCommitKey, base::AsString(*sealed)))
    return log::NewError(err, "db: failed to store commit: {}", err);
  return {};
}

}  // namespace

base::Error DB::Apply(const Change& change) {
  // Encoded before the lock is taken, so a change that cannot be encoded opens no transaction.
  auto encoded = sdk::kms::protobuf::EncodeBinary(change.Message());
  if (!encoded) return encoded.error();
  // The encoding holds the change's keys; cleared on every way out unless the
  // commit took it.
  struct clearOnExit {
    base::Bytes& b;
    ~clearOnExit() { cleanse(b); }
  } clear{*encoded};

  std::lock_guard lock(applyMu_);
  auto tx = db_->Begin(true);
  if (!tx) return tx.error();
  // From here on the transaction rolls back when it goes out of scope
  // uncommitted.
  if (base::Error err = change.Apply(**tx, rootKey_)) return err;

  std::shared_ptr<const db::Commit> prev = commit_.load();
  // With no record yet n is 1; after record 41 it is 42. Zero could only come from the counter
  // wrapping around.
  uint64_t n = (prev ? prev->N : 0) + 1;
  assert::Never(n == 0);
  auto next = std::make_shared<db::Commit>(n, change.Type(), std::move(*encoded));
  if (base::Error err = writeCommit(**tx, *next, rootKey_)) return err;
  if (base::Error err = (*tx)->Commit()) return err;
  // Published while applyMu_ is still held, so the next Apply counts on from this number.
  commit_.store(std::move(next));
  return {};
}

}  // namespace ostrel::internal::db
