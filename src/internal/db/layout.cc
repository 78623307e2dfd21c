/*
 * Joins path parts, places cursors and keeps the sealed root key record in the cluster bucket.
 * Reading expects the bucket and the record to exist and has a separate error for each, while
 * writing creates the bucket if needed and replaces an earlier record.
 */
#include "internal/db/layout.h"

#include "lodestack/bucket.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {

std::string join(std::span<const std::string_view> parts) {
  // Without this the separator count below would wrap around, as size_t has no -1.
  if (parts.empty()) return {};
  // One slash fewer than there are parts: "enclave", "e1" and "key" need 2 + 12 = 14 bytes.
  size_t n = parts.size() - 1;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

lodestack::Item seek(lodestack::Cursor& c, std::string_view start) {
  // An empty start means from the beginning.
  if (start.empty()) return c.First();
  return c.Seek(start);
}

base::Result<pellmor::kms::SealedRootKey> readSealedRootKey(lodestack::Tx& tx) {
  lodestack::Bucket* b = tx.Bucket(kClusterBucket);
  if (b == nullptr) return base::Fail(base::Error::New("db: no cluster information found"));
  std::optional<std::string_view> v = b->Get(kRootKey);
  if (!v) return base::Fail(base::Error::New("db: no sealed root encryption keys found"));
  pellmor::kms::SealedRootKey record;
  if (base::Error err = sdk::kms::protobuf::DecodeBinary(*v, record))
    return base::Fail(
        base::Wrapf(err, "db: failed to unmarshal sealed root encryption keys: {}", err));
  return record;
}

base::Error writeSealedRootKey(lodestack::Tx& tx, const pellmor::kms::SealedRootKey& record) {
  auto data = sdk::kms::protobuf::EncodeBinary(record);
  if (!data)
    return base::Wrapf(data.error(), "db: failed to marshal sealed root encryption keys: {}",
                       data.error());
  auto b = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!b)
    return base::Wrapf(b.error(), "db: failed to open or create cluster bucket: {}", b.error());
  if (base::Error err = (*b)->Put(kRootKey, base::AsString(*data)))
    return base::Wrapf(err, "db: failed to store sealed root encryption keys: {}", err);
  return {};
}

}  // namespace ostrel::internal::db
