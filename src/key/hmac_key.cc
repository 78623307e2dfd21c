/*
 * Keeps a 32-byte key with its hash, computes HMAC-SHA-256 with it and converts it to and from its
 * stored message. The binary forms go through the message forms: MarshalBinary fills a message and
 * encodes it, UnmarshalBinary decodes one and reads it. Temporary messages and arrays that held
 * key bytes are wiped on success and failure alike.
 */
#include "key/hmac_key.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/panic.h"
#include "internal/protobuf/key.pb.h"
#include "key/aead.h"
#include "key/cleanse.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::key {

// Copies over the old key bytes in place, so none of them remain; assigning a key to itself
// changes nothing.
HMACKey& HMACKey::operator=(const HMACKey& other) {
  key_ = other.key_;
  hash_ = other.hash_;
  return *this;
}

HMACKey::~HMACKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<uint8_t, 32> HMACKey::Sum(std::span<const uint8_t> message) const {
  // Hash{} marks a key that was never set. Other unknown values can get this far because
  // NewHMACKey stores the hash unchecked.
  if (hash_ == Hash{}) base::Panic("key: usage of empty or uninitialized HMAC key detected");
  if (hash_ != Hash::SHA256) base::Panic("key: invalid HMAC key hash");
  std::array<uint8_t, 32> sum;
  hmacSHA256(key_, message, sum);
  return sum;
}

base::Error HMACKey::MarshalPB(pellmor::kms::HMACKey& msg) const {
  if (hash_ == Hash{}) return base::Error::New("key: HMAC key is not initialized");
  if (hash_ != Hash::SHA256)
    return base::Errorf("key: invalid HMAC key hash '{}'", static_cast<uint32_t>(hash_));
  // Written in place: set_key would pass the bytes through a temporary
  // string that is freed without being cleared.
  std::string* k = msg.mutable_key();
  // msg may already hold a key, and assign may free that buffer when it needs a larger one, so the
  // old bytes are wiped first.
  cleanse(k);
  k->assign(reinterpret_cast<const char*>(key_.data()), key_.size());
  msg.set_hash(static_cast<uint32_t>(hash_));
  return {};
}

// Both checks come before the first write, which is what leaves the key unchanged on error.
base::Error HMACKey::UnmarshalPB(const pellmor::kms::HMACKey& msg) {
  const size_t length = msg.key().size();
  if (length != kKeySize) return base::Errorf("key: invalid HMAC key length '{}'", length);
  if (msg.hash() != static_cast<uint32_t>(Hash::SHA256))
    return base::Errorf("key: invalid HMAC key hash '{}'", msg.hash());
  std::copy_n(msg.key().begin(), kKeySize, key_.begin());
  hash_ = Hash::SHA256;
  return {};
}

base::Result<base::Bytes> HMACKey::MarshalBinary() const {
  pellmor::kms::HMACKey msg;
  base::Error err = MarshalPB(msg);
  // The encoding must be finished before the wipe below, which zeroes the key inside msg.
  auto out =
      err ? base::Result<base::Bytes>(base::Fail(err)) : sdk::kms::protobuf::EncodeBinary(msg);
  cleanse(msg.mutable_key());
  return out;
}

base::Error HMACKey::UnmarshalBinary(std::span<const uint8_t> data) {
  pellmor::kms::HMACKey msg;
  base::Error err = sdk::kms::protobuf::DecodeBinary(data, msg);
  if (!err) err = UnmarshalPB(msg);
  // Runs after a failure too, since a message that was rejected can already hold key bytes.
  cleanse(msg.mutable_key());
  return err;
}

base::Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes) {
  // Also guards the copy below, which would run past key_ if given more than 32 bytes.
  if (bytes.size() != kKeySize)
    return base::Fail(
        base::Errorf("key: invalid key length '{}' for '{}'", bytes.size(), String(hash)));
  HMACKey k;
  std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  k.hash_ = hash;
  return k;
}

base::Result<HMACKey> GenerateHMACKey(Hash hash, const internal::crypto::RandomSource& random) {
  std::array<uint8_t, kKeySize> bytes;
  base::Error err = internal::crypto::ReadRandom(random, bytes);
  // The new key has its own copy, so the local bytes can be wiped on the one path that success and
  // failure share.
  auto key = err ? base::Result<HMACKey>(base::Fail(err)) : NewHMACKey(hash, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace ostrel::key
