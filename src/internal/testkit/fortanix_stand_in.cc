/*
 * Answers session login, encrypt and decrypt requests with real AES over keys held in memory. The
 * constructor registers the three operations with the JSONStandIn frame, which parses bodies and
 * turns each Answered into a reply. A client logs in first and sends the returned token as a
 * bearer with its crypt requests, which name a key that a test added with AddKey. The base class's
 * mu_ guards both the key list here and the tokens there, and login and crypt take it themselves.
 */
#include "internal/testkit/fortanix_stand_in.h"

#include <stdexcept>

#include "internal/crypto/random.h"
#include "internal/testkit/aes.h"

namespace ostrel::internal::testkit {
namespace {

json message(std::string text) { return json{{"message", std::move(text)}}; }

// The bytes of the base64 field name; none when absent or bad.
std::optional<base::Bytes> bytesOf(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
  auto b = base::DecodeBase64(body[name].get<std::string>());
  if (!b) return std::nullopt;
  return *b;
}

std::string textOf(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return "";
  return body[name].get<std::string>();
}

}  // namespace

FortanixStandIn::FortanixStandIn(std::string apiKey) : FortanixStandIn(std::move(apiKey), {}) {}

FortanixStandIn::FortanixStandIn(std::string apiKey, Options opts)
    : JSONStandIn(std::move(opts.Prefix), std::move(opts.Server)), apiKey_(std::move(apiKey)) {
  Handle("login", "/sys/v1/session/auth",
         [this](const RecordedRequest& r, const json&) { return login(r); });
  Handle("encrypt", "/crypto/v1/encrypt",
         [this](const RecordedRequest& r, const json& b) { return crypt(r, b, true); });
  Handle("decrypt", "/crypto/v1/decrypt",
         [this](const RecordedRequest& r, const json& b) { return crypt(r, b, false); });
}

std::string FortanixStandIn::AddKey(const std::string& name) {
  // 32 bytes make an AES-256 key. No lock is taken here, because the other overload locks mu_,
  // which is not recursive.
  base::Bytes key(32);
  if (internal::crypto::ReadRandom(key)) throw std::runtime_error("testkit: no randomness");
  return AddKey(name, std::move(key));
}

std::string FortanixStandIn::AddKey(const std::string& name, base::Bytes key) {
  uint8_t raw[16];
  if (internal::crypto::ReadRandom(raw)) throw std::runtime_error("testkit: no randomness");
  std::string kid;
  // Writes 16 random bytes as 32 hex digits, with a dash before bytes 4, 6, 8 and 10, which gives
  // groups of 8-4-4-4-12. A byte 0xa7 becomes a, then 7.
  for (size_t i = 0; i < sizeof raw; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) kid += '-';
    kid += "0123456789abcdef"[raw[i] >> 4];
    kid += "0123456789abcdef"[raw[i] & 15];
  }
  std::lock_guard lock(mu_);
  objects_.push_back({name, sobject{kid, std::move(key)}});
  return kid;
}

JSONStandIn::Answered FortanixStandIn::login(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (r.Get("Authorization") != "Basic " + apiKey_)
    return {401, message("invalid app credentials")};
  return {200, json{{"entity_id", "app"},
                    {"access_token", NewToken()},
                    {"expires_in", 600},
                    {"token_type", "Bearer"}}};
}

// A kid decides alone when present; the name counts only without one, and the first object added
// under a name wins. The pointer leads into objects_, which a later AddKey may reallocate, so mu_
// must stay held for as long as it is used.
const FortanixStandIn::sobject* FortanixStandIn::find(const json& body) const {
  if (!body.is_object() || !body.contains("key") || !body["key"].is_object()) return nullptr;
  const json& key = body["key"];
  const std::string kid = textOf(key, "kid"), name = textOf(key, "name");
  for (const auto& [n, o] : objects_)
    if ((!kid.empty() && o.kid == kid) || (kid.empty() && !name.empty() && n == name)) return &o;
  return nullptr;
}

JSONStandIn::Answered FortanixStandIn::crypt(const RecordedRequest& r, const json& body,
                                             bool encrypt) {
  std::lock_guard lock(mu_);
  // The checks run from session to body to key to algorithm, and a request with several faults
  // gets the status of the first.
  if (!ValidBearer(r)) return {401, message("invalid or expired session")};
  if (!body.is_object()) return {400, message("invalid request body")};
  const sobject* o = find(body);
  if (!o) return {404, message("sobject does not exist")};
  if (textOf(body, "alg") != "AES") return {400, message("unsupported algorithm")};
  const std::string mode = textOf(body, "mode");
  const base::Bytes ad = bytesOf(body, "ad").value_or(base::Bytes{});
  if (encrypt) {
    auto plain = bytesOf(body, "plain");
    if (!plain) return {400, message("missing plain")};
    if (mode == "GCM") {
      // tag_len counts bits: 128 is a 16-byte tag.
      if (!body.contains("tag_len") || body["tag_len"] != 128)
        return {400, message("tag_len must be 128")};
      GCMSealed s = AESGCMSeal(o->key, *plain, ad);
      return {200, json{{"kid", o->kid},
                        {"cipher", base::EncodeBase64(s.Ciphertext)},
                        {"iv", base::EncodeBase64(s.IV)},
                        {"tag", base::EncodeBase64(s.Tag)}}};
    }
    if (mode == "CBCNOPAD") {
      auto iv = bytesOf(body, "iv");
      if (!iv || iv->size() != 16) return {400, message("CBC needs a 16-byte iv")};
      // Without padding each 16-byte block must be full: 32 bytes pass, 20 or none get a 400.
      if (plain->empty() || plain->size() % 16 != 0)
        return {400, message("plain must be whole blocks without padding")};
      return {200, json{{"kid", o->kid},
                        {"cipher", base::EncodeBase64(AESCBCNoPad(o->key, *iv, *plain))},
                        {"iv", base::EncodeBase64(*iv)}}};
    }
    return {400, message("unsupported mode")};
  }
  if (mode != "GCM") return {400, message("unsupported mode")};
  auto iv = bytesOf(body, "iv"), tag = bytesOf(body, "tag"), cipher = bytesOf(body, "cipher");
  if (!iv || !tag || !cipher) return {400, message("missing iv, tag or cipher")};
  // The tag covers the ciphertext and ad, so a change in either, or a wrong key, yields no
  // plaintext at all.
  auto plain = AESGCMOpen(o->key, *iv, *cipher, *tag, ad);
  if (!plain) return {400, message("decryption failed: tag mismatch")};
  return {200, json{{"kid", o->kid}, {"plain", base::EncodeBase64(*plain)}}};
}

}  // namespace ostrel::internal::testkit
