// KEY:ENCRYPT, KEY:DECRYPT, KEY:GENERATE and KEY:MAC: the work applications
// use the system for. Each holds the cluster state's shared lock from the
// first read until its frame is appended; key material, plaintexts and data
// keys are wiped before the operation returns and never reach a log record or
// an error text.
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/assert/assert.h"
#include "internal/cluster/state.h"
#include "internal/crypto/random.h"
#include "kms/key_ops.h"
#include "kms/server.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;

// The largest data key KEY:GENERATE makes, and the one it makes by default.
constexpr int64_t kMaxDataKey = 1024;
constexpr int64_t kDefaultDataKey = 32;

// Wipes a buffer on every way out.
template <class B>
struct wipeOnExit {
  B& b;
  ~wipeOnExit() { wipeSecret(b); }
};
template <class B>
wipeOnExit(B&) -> wipeOnExit<B>;

}  // namespace

base::Error encrypt(opCall& call, const sdk::kms::EncryptRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto ring = loadKeyRing(*state.DB(), call.req.Enclave, r.Name);
  if (!ring) return ring.error();
  auto version = chooseKeyVersion(call.req, *ring, r.Version);
  if (!version) return version.error();

  auto sealed = version->second.Key.Encrypt(r.Plaintext, r.AssociatedData);
  if (!sealed) {
    logKeyFailure(call.req, fmt::format("failed to encrypt plaintext {}", sealed.error()));
    return sdk::kms::Error(500, "failed to encrypt plaintext");
  }
  pb::EncryptResponse resp;
  resp.set_version(version->first);
  resp.set_ciphertext(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return cmds::EncodePB(call.out, cmds::kKeyEncrypt, &resp);
}

base::Error decrypt(opCall& call, const sdk::kms::DecryptRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto ring = loadKeyRing(*state.DB(), call.req.Enclave, r.Name);
  if (!ring) return ring.error();
  std::optional<key::SecretKeyVersion> v;
  if (r.Version >= 0 && r.Version <= UINT32_MAX) v = ring->Get(static_cast<uint32_t>(r.Version));
  if (!v) return sdk::kms::Error(404, "key version does not exist");

  pb::DecryptResponse resp;
  std::string& plaintext = *resp.mutable_plaintext();
  wipeOnExit wipeMsg{plaintext};
  base::Bytes opened;
  opened.reserve(r.Ciphertext.size());  // no reallocation leaves a copy behind
  wipeOnExit wipeOpened{opened};
  // Whatever failed (a short input, another key or associated data, altered
  // bytes, a cipher that FIPS mode forbids), the answer tells nothing more.
  if (v->Key.DecryptTo(r.Ciphertext, r.AssociatedData, opened))
    return sdk::kms::Error(400, "ciphertext is not authentic");
  plaintext.assign(reinterpret_cast<const char*>(opened.data()), opened.size());
  return appendSecretFrame(call.out, cmds::kKeyDecrypt, resp);
}

base::Error generateDataKey(opCall& call, const sdk::kms::GenerateKeyRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  if (r.Length > kMaxDataKey) return sdk::kms::Error(400, "request key length too large");
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto ring = loadKeyRing(*state.DB(), call.req.Enclave, r.Name);
  if (!ring) return ring.error();
  auto version = chooseKeyVersion(call.req, *ring, r.Version);
  if (!version) return version.error();

  pb::GenerateKeyResponse resp;
  std::string& dataKey = *resp.mutable_plaintext();
  wipeOnExit wipeMsg{dataKey};
  dataKey.resize(static_cast<size_t>(r.Length > 0 ? r.Length : kDefaultDataKey));
  // A failing random source leaves nothing safe to hand out.
  internal::assert::Always(!internal::crypto::ReadRandom(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(dataKey.data()), dataKey.size())));

  auto sealed = version->second.Key.Encrypt(base::AsBytes(dataKey), r.AssociatedData);
  if (!sealed) {
    logKeyFailure(call.req,
                  fmt::format("failed to encrypt data encryption key: {}", sealed.error()));
    return sdk::kms::Error(500, "failed to encrypt data encryption key");
  }
  resp.set_version(version->first);
  resp.set_ciphertext(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return appendSecretFrame(call.out, cmds::kKeyGenerate, resp);
}

base::Error generateMAC(opCall& call, const sdk::kms::MACRequest& r) {
  if (base::Error err = checkKeyName(r.Name)) return err;
  auto& state = call.server.clusterState();
  std::shared_lock lock(state);
  auto ring = loadKeyRing(*state.DB(), call.req.Enclave, r.Name);
  if (!ring) return ring.error();
  auto version = chooseKeyVersion(call.req, *ring, r.Version);
  if (!version) return version.error();

  std::array<uint8_t, 32> mac = version->second.HMACKey.Sum(r.Message);
  pb::MACResponse resp;
  resp.set_version(version->first);
  resp.set_mac(reinterpret_cast<const char*>(mac.data()), mac.size());
  return cmds::EncodePB(call.out, cmds::kKeyMAC, &resp);
}

}  // namespace ostrel::kms
