// The key commands: their rows in the dispatch table and what they share.
#include "kms/key_ops.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "internal/crypto/fips.h"
#include "internal/log/log.h"
#include "internal/pool/pool.h"
#include "internal/sys/cpu.h"
#include "kms/cluster_ops.h"
#include "kms/names.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::kms {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;

// The flag is false for create, delete and the two imports, and true for the other six. The
// encrypt, decrypt, generate and MAC handlers hold the cluster state only under a shared lock.
void addKeyOps(dispatchTable& t) {
  t.add<pb::CreateKeyRequest, sdk::kms::CreateKeyRequest>(cmds::kKeyCreate, false,
                                                          &createSecretKey);
  t.add<pb::DeleteKeyRequest, sdk::kms::DeleteKeyRequest>(cmds::kKeyDelete, false,
                                                          &deleteSecretKey);
  t.add<pb::ImportKeyRequest, sdk::kms::ImportKeyRequest>(cmds::kKeyImport, false,
                                                          &importSecretKey);
  t.add<pb::KeyStatusRequest, sdk::kms::KeyStatusRequest>(cmds::kKeyStatus, true, &secretKeyStatus);
  t.add<pb::EncryptRequest, sdk::kms::EncryptRequest>(cmds::kKeyEncrypt, true, &encrypt);
  t.add<pb::DecryptRequest, sdk::kms::DecryptRequest>(cmds::kKeyDecrypt, true, &decrypt);
  t.add<pb::GenerateKeyRequest, sdk::kms::GenerateKeyRequest>(cmds::kKeyGenerate, true,
                                                              &generateDataKey);
  t.add<pb::ListRequest, sdk::kms::ListRequest>(cmds::kKeyList, true, &listSecretKeys);
  t.add<pb::MACRequest, sdk::kms::MACRequest>(cmds::kKeyMAC, true, &generateMAC);
  t.add<pb::ImportKeyRingRequest, sdk::kms::ImportKeyRingRequest>(cmds::kKeyImportRing, false,
                                                                  &importSecretKeyRing);
}

// An unspecified type becomes AES256 if FIPS mode is on or the CPU supports AES, otherwise
// ChaCha20. A type the caller names is honoured or refused, never swapped for another.
base::Result<key::SecretKeyType> secretKeyTypeOf(sdk::kms::SecretKeyType t) {
  switch (t) {
    case sdk::kms::SecretKeyType::Unspecified:
      if (internal::crypto::FIPSEnabled() || internal::sys::SupportsAES())
        return key::SecretKeyType::AES256;
      return key::SecretKeyType::ChaCha20;
    case sdk::kms::SecretKeyType::AES256:
      return key::SecretKeyType::AES256;
    case sdk::kms::SecretKeyType::ChaCha20:
      if (!internal::crypto::FIPSEnabled()) return key::SecretKeyType::ChaCha20;
      break;
  }
  // Reached by ChaCha20 under FIPS mode and by an enum value outside the three cases.
  return base::Fail(sdk::kms::Error(
      400, fmt::format("secret key type '{}' is not supported", sdk::kms::String(t))));
}

void logKeyFailure(const internal::api::Request& req, std::string_view text) {
  internal::log::Error(std::string(text) + logSuffix(req));
}

base::Error checkKeyName(std::string_view name) { return checkName("key name", name); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. It covers size() bytes, not the capacity, so wipe before shrinking the string.
void wipeSecret(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void wipeSecret(base::Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// The has_ checks matter because mutable_key() on an absent submessage would create it.
void wipeSecret(pellmor::kms::SecretKeyVersion& v) {
  if (v.has_key()) wipeSecret(*v.mutable_key()->mutable_key());
  if (v.has_hmackey()) wipeSecret(*v.mutable_hmackey()->mutable_key());
}

void wipeSecret(pellmor::kms::SecretKeyRing& ring) {
  for (auto& [n, v] : *ring.mutable_versions()) wipeSecret(v);
}

base::Error readKeyRing(const internal::db::Database& db, std::string_view enclave,
                        std::string_view name, storedKeyRing& ring) {
  auto got = db.GetSecretKeyRing(enclave, name);
  if (!got) return got.error();
  // Swapping moves the key material without leaving a second copy. Afterwards got holds whatever
  // the caller's ring held before, which the next line wipes.
  ring.msg.Swap(&*got);
  wipeSecret(*got);
  return {};
}

base::Result<key::SecretKeyRing> loadKeyRing(const internal::db::Database& db,
                                             std::string_view enclave, std::string_view name) {
  storedKeyRing stored;
  if (base::Error err = readKeyRing(db, enclave, name, stored)) return base::Fail(std::move(err));
  key::SecretKeyRing ring;
  if (base::Error err = ring.UnmarshalPB(stored.msg)) return base::Fail(std::move(err));
  return ring;
}

void logNoLatestVersion(const internal::api::Request& req, size_t versions, uint32_t latest) {
  logKeyFailure(req, fmt::format("key ring has '{}' versions and does not contain version '{}'",
                                 versions, latest));
}

// Version 0 means the latest one. The number is returned with the key so that callers can report
// which version they used. decrypt does its own lookup, so 0 has no such meaning there.
base::Result<std::pair<uint32_t, key::SecretKeyVersion>> chooseKeyVersion(
    const internal::api::Request& req, const key::SecretKeyRing& ring, int64_t version) {
  if (version == 0) {
    const uint32_t latest = ring.Latest().first;
    auto v = ring.Get(latest);
    // A latest of 0, or one that names no version: never seal with an unset key.
    if (latest == 0 || !v) {
      logNoLatestVersion(req, ring.All().size(), latest);
      // This is a 500, not a 404, because the request was valid and the stored ring is at fault.
      return base::Fail(sdk::kms::Error(500, "key has no versions"));
    }
    return std::pair{latest, std::move(*v)};
  }
  std::optional<key::SecretKeyVersion> v;
  // The range is checked before the cast, since 4294967297 would otherwise wrap to 1 and select
  // the wrong key.
  if (version > 0 && version <= UINT32_MAX) v = ring.Get(static_cast<uint32_t>(version));
  if (!v) return base::Fail(sdk::kms::Error(404, "key version does not exist"));
  return std::pair{static_cast<uint32_t>(version), std::move(*v)};
}

// Makes room before encoding, because a vector that reallocates by itself frees its old block
// unwiped, with any secrets from earlier frames still in it.
base::Error appendSecretFrame(base::Bytes& out, cmds::Command cmd,
                              const ::google::protobuf::Message& msg) {
  const size_t need = out.size() + cmds::kFrameHeaderSize + msg.ByteSizeLong();
  if (need > out.capacity()) {
    // At least doubles the capacity: with 4096 bytes, a need of 5000 asks for 8192 and a need of
    // 10000 asks for 10000.
    base::Bytes bigger = internal::pool::Get(std::max(need, 2 * out.capacity()));
    bigger.assign(out.begin(), out.end());
    // Must come after the copy and before Put, which gives the old buffer back to the pool for
    // reuse.
    wipeSecret(out);
    internal::pool::Put(std::exchange(out, std::move(bigger)));
  }
  return cmds::EncodePB(out, cmd, &msg);
}

}  // namespace ostrel::kms
