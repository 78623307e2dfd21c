// Enclaves: a nested bucket of "enclave" per name, holding the enclave's
// record (its key under the root key) as .meta and its objects.
#include "internal/assert/assert.h"
#include "internal/db/db.h"
#include "internal/db/layout.h"
#include "internal/db/object_ops.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "lodestack/errors.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db {

// The bucket's creation doubles as the duplicate check. For "e1" the record is then sealed and
// stored at enclave/e1/.meta. If that fails the new bucket is still there, and undoing it is left
// to the caller's transaction.
base::Error createEnclave(lodestack::Tx& tx, std::string_view name,
                          const pellmor::kms::Enclave& record, const key::SecretKey& rootKey) {
  assert::Always(record.has_key());
  auto top = tx.CreateBucketIfNotExists(kEnclaveBucket);
  if (!top)
    return log::NewError(top.error(), "db: failed to create bucket {}: {}", kEnclaveBucket,
                         top.error());
  auto b = (*top)->CreateBucket(name);
  if (!b) {
    // Only an existing bucket means a duplicate; a plain value under the name is reported as a
    // store error.
    if (base::Is(b.error(), lodestack::ErrBucketExists())) return sdk::kms::ErrEnclaveExists;
    return log::NewError(b.error(), "db: failed to create bucket {}: {}", name, b.error());
  }
  return writeRecord(**b, kMetaKey, record, rootKey, join({kEnclaveBucket, name, kMetaKey}),
                     "enclave", name);
}

base::Error deleteEnclave(lodestack::Tx& tx, std::string_view name) {
  lodestack::Bucket* top = tx.Bucket(kEnclaveBucket);
  // The top bucket is made with the first enclave, so its absence means that no enclave exists.
  if (top == nullptr) return sdk::kms::ErrEnclaveNotFound;
  if (base::Error err = top->DeleteBucket(name)) {
    if (base::Is(err, lodestack::ErrBucketNotFound())) return sdk::kms::ErrEnclaveNotFound;
    return log::NewError(err, "db: failed to delete bucket {}: {}", name, err);
  }
  return {};
}

base::Result<pellmor::kms::Enclave> DB::GetEnclave(std::string_view name) const {
  pellmor::kms::Enclave record;
  base::Error err = read([&](lodestack::Tx& tx) -> base::Error {
    lodestack::Bucket* b = enclaveBucket(tx, name);
    if (b == nullptr) return sdk::kms::ErrEnclaveNotFound;
    std::optional<std::string_view> meta = b->Get(kMetaKey);
    // A bucket without .meta also matches ErrEnclaveNotFound, but its text tells it apart from a
    // missing bucket.
    if (!meta)
      return log::NewError(sdk::kms::ErrEnclaveNotFound, "db: no metadata for enclave {} found: {}",
                           name, sdk::kms::ErrEnclaveNotFound);
    PlainBuffer buf(meta->size());
    return readRecord(buf, rootKey_, *meta, join({kEnclaveBucket, name, kMetaKey}), "enclave", name,
                      record);
  });
  if (err) {
    // The record may already hold the enclave's key, for instance when decoding succeeded and only
    // ending the transaction failed.
    wipe(record);
    return base::Fail(err);
  }
  return record;
}

// The result owns its store reference, root key, enclave and start, so it can outlive the call.
// kind and noun stay views: pass string literals or other text that outlives the listing. wipe is
// left null for the caller to set.
ListSource DB::listing(std::string_view enclave, std::string_view kind, std::string_view noun,
                       std::string_view start) const {
  ListSource src;
  src.store = db_;
  src.rootKey = rootKey_;
  src.enclave = enclave;
  src.kind = kind;
  src.noun = noun;
  src.start = start;
  return src;
}

Seq<pellmor::kms::Enclave> DB::ListEnclaves(std::string_view start) const {
  ListSource src = listing("", "", "enclave", start);
  // The cast holds because the pass hands over the Value of an Entry<Enclave>. The lambda captures
  // nothing, as wipe is a plain function pointer.
  src.wipe = [](::google::protobuf::Message& m) { wipe(static_cast<pellmor::kms::Enclave&>(m)); };
  return Seq<pellmor::kms::Enclave>(std::move(src));
}

}  // namespace ostrel::internal::db
