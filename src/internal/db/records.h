// Package-internal: reading and writing the encrypted records of enclaves and
// the objects inside them. Every value is bound to its path by the associated
// data; decrypted bytes live only in pooled buffers that are wiped before they
// go back.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"
#include "lodestack/bucket.h"
#include "lodestack/tx.h"
#include "sdk/kms/error.h"

namespace ostrel::internal::db {

// The bucket of an enclave, or nullptr when there is no "enclave" bucket or no
// nested bucket of that name.
lodestack::Bucket* enclaveBucket(lodestack::Tx& tx, std::string_view enclave);

// The enclave key from the enclave's .meta record, decrypted under the root
// key.
base::Result<key::SecretKey> decryptEnclaveKey(lodestack::Bucket& enclave, std::string_view name,
                                               const key::SecretKey& rootKey);

// "enclave/E/kind/" followed by name: the associated data of an object.
std::string objectPath(std::string_view enclave, std::string_view kind, std::string_view name);

// A pooled buffer for decrypted records, reused from one record to the next
// and wiped after each and before it goes back to the pool.
class PlainBuffer {
 public:
  explicit PlainBuffer(size_t size = 1024);
  ~PlainBuffer();
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;

  // Decrypts value under k bound to ad into the buffer.
  base::Error Open(const key::SecretKey& k, std::string_view value, std::string_view ad);
  // Decodes the opened bytes into msg (cleared first), then wipes them.
  base::Error Decode(::google::protobuf::Message& msg);

 private:
  base::Bytes b_;
};

// Opens value into msg, with "db: failed to decrypt <noun> <name>: ..." and
// "db: failed to unmarshal <noun> <name>: ..." on failure.
base::Error readRecord(PlainBuffer& buf, const key::SecretKey& k, std::string_view value,
                       std::string_view ad, std::string_view noun, std::string_view name,
                       ::google::protobuf::Message& msg);

// Encodes msg, encrypts it under k bound to ad and puts it under key in b, with
// "db: failed to marshal|encrypt|store <noun> <name>: ..." on failure.
base::Error writeRecord(lodestack::Bucket& b, std::string_view key,
                        const ::google::protobuf::Message& msg, const key::SecretKey& k,
                        std::string_view ad, std::string_view noun, std::string_view name);

// Overwrite the key bytes that a decoded record holds, before it is cleared or
// destroyed.
void wipe(pellmor::kms::Enclave& record);
void wipe(pellmor::kms::SecretKeyVersion& record);
void wipe(pellmor::kms::SecretKeyRing& record);

// Wipes a record when it goes out of scope.
template <class M>
class Wiped {
 public:
  Wiped() = default;
  ~Wiped() { wipe(msg); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  M msg;
};

// An API error of its own status and text.
inline base::Error apiError(int status, std::string text) {
  return sdk::kms::Error(status, std::move(text));
}

// Whether an identity text names the zero identity ("" or the text form of 32
// zero bytes): it stands for no identity and is never stored.
bool isZeroIdentity(std::string_view text);

}  // namespace ostrel::internal::db
