// Test helpers of the key commands: frames in and out, and a registry of the
// secrets that tests use, which no log record may ever hold.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms::testing {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;

// One command frame of a request value.
template <class M, class V>
base::Bytes frame(cmds::Command cmd, const V& v) {
  base::Bytes b;
  base::Error err = cmds::Encode<M>(b, cmd, v);
  EXPECT_FALSE(err) << err.Message();
  return b;
}

inline base::Bytes create(std::string name, sdk::kms::SecretKeyType type = {},
                          bool addVersion = false) {
  return frame<pb::CreateKeyRequest>(cmds::kKeyCreate,
                                     sdk::kms::CreateKeyRequest{std::move(name), type, addVersion});
}
inline base::Bytes import(std::string name, base::Bytes key, sdk::kms::SecretKeyType type = {}) {
  return frame<pb::ImportKeyRequest>(cmds::kKeyImport,
                                     sdk::kms::ImportKeyRequest{std::move(name), type, key});
}
inline base::Bytes importRing(std::string name, std::vector<sdk::kms::ImportKeyVersion> versions) {
  // Sent as the message itself: the request value refuses to encode no versions.
  pb::ImportKeyRingRequest m;
  m.set_name(name);
  for (const auto& v : versions) {
    auto* mv = m.add_versions();
    mv->set_version(v.Version);
    mv->set_type(v.Type == sdk::kms::SecretKeyType::Unspecified ? "" : sdk::kms::String(v.Type));
    mv->set_key(std::string(v.Key.begin(), v.Key.end()));
    mv->set_mackey(std::string(v.MACKey.begin(), v.MACKey.end()));
  }
  base::Bytes b;
  EXPECT_FALSE(cmds::EncodePB(b, cmds::kKeyImportRing, &m));
  return b;
}
inline base::Bytes del(std::string name, int64_t version = 0, bool all = false) {
  return frame<pb::DeleteKeyRequest>(cmds::kKeyDelete,
                                     sdk::kms::DeleteKeyRequest{std::move(name), version, all});
}
inline base::Bytes status(std::string name, int64_t version = 0) {
  return frame<pb::KeyStatusRequest>(cmds::kKeyStatus,
                                     sdk::kms::KeyStatusRequest{std::move(name), version});
}
inline base::Bytes encrypt(std::string name, int64_t version, base::Bytes plaintext,
                           base::Bytes ad = {}) {
  return frame<pb::EncryptRequest>(
      cmds::kKeyEncrypt, sdk::kms::EncryptRequest{std::move(name), version, plaintext, ad});
}
inline base::Bytes decrypt(std::string name, int64_t version, base::Bytes ciphertext,
                           base::Bytes ad = {}) {
  return frame<pb::DecryptRequest>(
      cmds::kKeyDecrypt, sdk::kms::DecryptRequest{std::move(name), version, ciphertext, ad});
}
inline base::Bytes generate(std::string name, int64_t version, int64_t length,
                            base::Bytes ad = {}) {
  return frame<pb::GenerateKeyRequest>(
      cmds::kKeyGenerate, sdk::kms::GenerateKeyRequest{std::move(name), version, ad, length});
}
inline base::Bytes mac(std::string name, int64_t version, base::Bytes message) {
  return frame<pb::MACRequest>(cmds::kKeyMAC,
                               sdk::kms::MACRequest{std::move(name), version, message});
}
inline base::Bytes list(std::string prefix, std::string continueAt = "", int64_t limit = 0) {
  return frame<pb::ListRequest>(
      cmds::kKeyList, sdk::kms::ListRequest{"", std::move(prefix), std::move(continueAt), limit});
}

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The one answer frame of a body, as message M.
template <class M>
M answer(const base::Bytes& body, cmds::Command cmd) {
  M m;
  auto rest = cmds::DecodePB(body, cmd, &m);
  EXPECT_TRUE(rest) << (rest ? "" : rest.error().Message());
  if (rest) {
    EXPECT_TRUE(rest->empty()) << "more than one frame";
  }
  return m;
}

// The secrets the tests hand to the server: key bytes, plaintexts, data keys,
// MACs. The suite's log capture is searched for each of them.
class Secrets {
 public:
  static Secrets& Get() {
    static Secrets s;
    return s;
  }
  void Add(std::string_view s) {
    std::lock_guard lock(mu_);
    list_.emplace_back(s);
  }
  void Add(const base::Bytes& b) {
    Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

inline const base::Bytes& secret(const base::Bytes& b) {
  Secrets::Get().Add(b);
  return b;
}
inline std::string secret(std::string s) {
  Secrets::Get().Add(s);
  return s;
}

// The first registered secret (as hex) that text shows raw, in hex or in
// base64 at any alignment; empty when none. Secrets shorter than 8 bytes are
// too likely by chance to count.
inline std::string leakedSecret(std::string_view text) {
  for (const std::string& s : Secrets::Get().All()) {
    if (s.size() < 8) continue;
    std::string hex;
    for (unsigned char c : s) hex += fmt::format("{:02x}", c);
    std::vector<std::string> forms = {s, hex};
    for (size_t skip = 0; skip < 3; ++skip) {
      const auto b = base::AsBytes(s).subspan(skip);
      // Whole groups only: the last one depends on what follows.
      const auto whole = b.first(b.size() / 3 * 3);
      forms.push_back(base::EncodeBase64(whole));
      forms.push_back(base::EncodeBase64URL(whole));
    }
    for (const std::string& form : forms)
      if (text.find(form) != std::string_view::npos) return hex;
  }
  return "";
}

}  // namespace ostrel::kms::testing
