// The key commands: the operations behind KEY:*, and what they share.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "internal/api/request.h"
#include "internal/db/database.h"
#include "internal/protobuf/key.pb.h"
#include "key/secret_key_ring.h"
#include "key/types.h"
#include "kms/dispatch.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_type.h"
#include "sdk/kms/list_request.h"

namespace ostrel::kms {

// The key package's type for a requested one: the platform's choice for
// none (AES256 in FIPS mode or with AES and carry-less multiplication
// instructions, else ChaCha20). ChaCha20 in FIPS mode, and any unknown
// value, is 400 "secret key type '<name>' is not supported".
base::Result<key::SecretKeyType> secretKeyTypeOf(sdk::kms::SecretKeyType t);

// Writes: each submits one change to the cluster state and appends nothing.
base::Error createSecretKey(opCall& call, const sdk::kms::CreateKeyRequest& r);
base::Error importSecretKey(opCall& call, const sdk::kms::ImportKeyRequest& r);
base::Error importSecretKeyRing(opCall& call, const sdk::kms::ImportKeyRingRequest& r);
base::Error deleteSecretKey(opCall& call, const sdk::kms::DeleteKeyRequest& r);

// Reads: each appends one answer frame to call.out under the cluster state's
// shared lock.
base::Error secretKeyStatus(opCall& call, const sdk::kms::KeyStatusRequest& r);
base::Error listSecretKeys(opCall& call, const sdk::kms::ListRequest& r);
base::Error encrypt(opCall& call, const sdk::kms::EncryptRequest& r);
base::Error decrypt(opCall& call, const sdk::kms::DecryptRequest& r);
base::Error generateDataKey(opCall& call, const sdk::kms::GenerateKeyRequest& r);
base::Error generateMAC(opCall& call, const sdk::kms::MACRequest& r);

// What the operations share.
// Logs text with the request's tail at ERROR.
void logKeyFailure(const internal::api::Request& req, std::string_view text);

// Nothing for a valid key name, else 400 "key name '<name>' is empty, too long
// or contains invalid characters".
base::Error checkKeyName(std::string_view name);

// Overwrites the key bytes of stored messages.
void wipeSecret(pellmor::kms::SecretKeyVersion& v);
void wipeSecret(pellmor::kms::SecretKeyRing& ring);
// Overwrites a byte string.
void wipeSecret(std::string& s);
void wipeSecret(base::Bytes& b);

// A stored ring read from the database, wiped when it goes out of scope.
struct storedKeyRing {
  storedKeyRing() = default;
  storedKeyRing(const storedKeyRing&) = delete;
  storedKeyRing& operator=(const storedKeyRing&) = delete;
  ~storedKeyRing() { wipeSecret(msg); }
  pellmor::kms::SecretKeyRing msg;
};

// Reads the stored ring of name into ring; the database's errors unchanged.
// The caller holds the cluster state's lock shared.
base::Error readKeyRing(const internal::db::Database& db, std::string_view enclave,
                        std::string_view name, storedKeyRing& ring);
// Reads the ring and converts it for use.
base::Result<key::SecretKeyRing> loadKeyRing(const internal::db::Database& db,
                                             std::string_view enclave, std::string_view name);

// The version that ENCRYPT, GENERATE and MAC use: the latest for 0 (a ring
// whose latest version is missing is corrupt: logged, 500 "key has no
// versions"), else that number (404 "key version does not exist").
base::Result<std::pair<uint32_t, key::SecretKeyVersion>> chooseKeyVersion(
    const internal::api::Request& req, const key::SecretKeyRing& ring, int64_t version);

// The record of a ring without its latest version.
void logNoLatestVersion(const internal::api::Request& req, size_t versions, uint32_t latest);

// Appends msg's frame to out, a frame that carries secrets: when out must grow
// it moves to a larger pooled buffer first and the old one is wiped, so that
// no copy is left behind in freed memory.
base::Error appendSecretFrame(base::Bytes& out, sdk::kms::cmds::Command cmd,
                              const ::google::protobuf::Message& msg);

}  // namespace ostrel::kms
