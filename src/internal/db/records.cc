/*
 * Moves records between their protobuf form and the sealed values in the buckets. The root key
 * opens an enclave's .meta record, and the key inside that opens the enclave's objects. A write
 * encodes, encrypts and stores; a read decrypts into a PlainBuffer and decodes from it. Both must
 * present the same path as associated data, so a value copied to another path does not decrypt.
 */
#include "internal/db/records.h"

#include "internal/db/cleanse.h"
#include "internal/db/layout.h"
#include "internal/log/logger.h"
#include "internal/pool/pool.h"
#include "mtls/identity.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {

lodestack::Bucket* enclaveBucket(lodestack::Tx& tx, std::string_view enclave) {
  lodestack::Bucket* top = tx.Bucket(kEnclaveBucket);
  return top == nullptr ? nullptr : top->NestedBucket(enclave);
}

base::Result<key::SecretKey> decryptEnclaveKey(lodestack::Bucket& enclave, std::string_view name,
                                               const key::SecretKey& rootKey) {
  std::optional<std::string_view> meta = enclave.Get(kMetaKey);
  if (!meta) return base::Fail(log::NewError("db: no metadata for enclave {} found", name));
  PlainBuffer buf(meta->size());
  // Holds the raw enclave key after decoding, so it must be wiped on the error returns as well.
  Wiped<pellmor::kms::Enclave> record;
  if (base::Error err = readRecord(buf, rootKey, *meta, join({kEnclaveBucket, name, kMetaKey}),
                                   "enclave", name, record.msg))
    return base::Fail(err);
  key::SecretKey k;
  if (base::Error err = k.UnmarshalPB(record.msg.key()))
    return base::Fail(log::NewError(err, "db: failed to unmarshal enclave key {}: {}", name, err));
  return k;
}

// For policy p1 of enclave e1 this gives "enclave/e1/policy/p1".
std::string objectPath(std::string_view enclave, std::string_view kind, std::string_view name) {
  return join({kEnclaveBucket, enclave, kind, name});
}

PlainBuffer::PlainBuffer(size_t size) : b_(pool::Get(size)) {}

PlainBuffer::~PlainBuffer() {
  // Wiping has to come before the return to the pool, whose next user could otherwise find
  // plaintext.
  cleanse(b_);
  pool::Put(std::move(b_));
}

base::Error PlainBuffer::Open(const key::SecretKey& k, std::string_view value,
                              std::string_view ad) {
  return k.DecryptTo(base::AsBytes(value), base::AsBytes(ad), b_);
}

base::Error PlainBuffer::Decode(::google::protobuf::Message& msg) {
  base::Error err = sdk::kms::protobuf::DecodeBinary(b_, msg);
  // The error is kept until after the wipe, so bytes that failed to decode are overwritten too.
  cleanse(b_);
  b_.clear();
  return err;
}

base::Error readRecord(PlainBuffer& buf, const key::SecretKey& k, std::string_view value,
                       std::string_view ad, std::string_view noun, std::string_view name,
                       ::google::protobuf::Message& msg) {
  if (base::Error err = buf.Open(k, value, ad))
    return log::NewError(err, "db: failed to decrypt {} {}: {}", noun, name, err);
  if (base::Error err = buf.Decode(msg))
    return log::NewError(err, "db: failed to unmarshal {} {}: {}", noun, name, err);
  return {};
}

base::Error writeRecord(lodestack::Bucket& b, std::string_view key,
                        const ::google::protobuf::Message& msg, const key::SecretKey& k,
                        std::string_view ad, std::string_view noun, std::string_view name) {
  auto data = sdk::kms::protobuf::EncodeBinary(msg);
  if (!data)
    return log::NewError(data.error(), "db: failed to marshal {} {}: {}", noun, name, data.error());
  auto sealed = k.Encrypt(*data, base::AsBytes(ad));
  // The encoding is plaintext; wiping it before the result is checked covers a failed encryption
  // as well.
  cleanse(*data);
  if (!sealed)
    return log::NewError(sealed.error(), "db: failed to encrypt {} {}: {}", noun, name,
                         sealed.error());
  if (base::Error err = b.Put(key, base::AsString(*sealed)))
    return log::NewError(err, "db: failed to store {} {}: {}", noun, name, err);
  return {};
}

void wipe(pellmor::kms::Enclave& record) {
  // Without the has_key test, the mutable accessor would add an empty key to a record that has
  // none.
  if (record.has_key()) cleanse(*record.mutable_key()->mutable_key());
}

void wipe(pellmor::kms::SecretKeyVersion& record) {
  if (record.has_key()) cleanse(*record.mutable_key()->mutable_key());
  if (record.has_hmackey()) cleanse(*record.mutable_hmackey()->mutable_key());
}

void wipe(pellmor::kms::SecretKeyRing& record) {
  // Goes through the mutable map by reference, so the stored bytes are overwritten and not a copy.
  for (auto& [n, v] : *record.mutable_versions()) wipe(v);
}

bool isZeroIdentity(std::string_view text) {
  // Built once, on the first call, and shared by later ones.
  static const std::string zero = mtls::Identity{}.MarshalText();
  return text.empty() || text == zero;
}

}  // namespace ostrel::internal::db
