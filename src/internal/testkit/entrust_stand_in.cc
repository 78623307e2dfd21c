/*
 * Plays a key service over HTTP with JSON bodies. Construction gives each configured GUID a random
 * key and then routes the login, lookup, encrypt and decrypt paths. A login stores a new token,
 * which the other calls must send back in a header. Each handler looks for an override first, so a
 * replaced reply needs neither a valid token nor a valid body. The mutex guards the keys and
 * tokens; the options are constant and read without it.
 */
#include "internal/testkit/entrust_stand_in.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/testkit/aes.h"

namespace ostrel::internal::testkit {
namespace {

using json = nlohmann::json;

Reply error(int status, const std::string& text) {
  return Reply{.Status = status, .Body = json{{"error", text}}.dump()};
}

// A missing field and one that is not a string both come back empty, so handlers need not deal
// with JSON exceptions.
std::string text(const json& body, const char* field) {
  auto it = body.find(field);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(const base::Bytes& b) { return {b.begin(), b.end()}; }

json entries(const std::vector<EntrustStandIn::Entry>& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back({{"guid", e.Guid}, {"name", e.Name}});
  return out;
}

}  // namespace

EntrustStandIn::EntrustStandIn() : EntrustStandIn(Options{}) {}

EntrustStandIn::EntrustStandIn(Options opts) : opts_(std::move(opts)) {
  for (const auto* list : {&opts_.Items, &opts_.Keys})
    for (const Entry& e : *list) {
      ServiceKey k{};
      const std::string raw = RandomBytes(k.size());
      std::memcpy(k.data(), raw.data(), k.size());
      // A GUID listed twice keeps its first key, as emplace does not replace an entry.
      keys_.emplace(e.Guid, k);
    }
  server_ = std::make_unique<StandIn>(opts_.Server);
  // The vault is part of the path: "vault-1" gives "/token/1.0/Login/vault-1/".
  const std::string login =
      opts_.VaultID.empty() ? "/token/1.0/Login/" : "/token/1.0/Login/" + opts_.VaultID + "/";
  // The local string login hides the method of that name, hence this->.
  server_->Route("POST", login, [this](const RecordedRequest& r) { return this->login(r); });
  server_->Route("GET", "/token/1.0/keys/", [this](const RecordedRequest& r) { return keys(r); });
  server_->Route("POST", "/token/1.0/encrypt/",
                 [this](const RecordedRequest& r) { return crypt(true, r); });
  server_->Route("POST", "/token/1.0/decrypt/",
                 [this](const RecordedRequest& r) { return crypt(false, r); });
}

ServiceKey EntrustStandIn::KeyOf(const std::string& guid) const {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range for a GUID that was not configured.
  return keys_.at(guid);
}

bool EntrustStandIn::authorized(const RecordedRequest& r) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(r.Get("X-Token-Auth"));
}

Reply EntrustStandIn::login(const RecordedRequest& r) {
  if (auto o = overrides_.Get("login")) return *o;
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so gets
  // the 400 below.
  json body = json::parse(r.Body, nullptr, false);
  if (!body.is_object()) return error(400, "invalid request body");
  if (text(body, "username") != opts_.Username || text(body, "password") != opts_.Password)
    return error(401, "invalid username or password");
  const std::string token = Hex(RandomBytes(16));
  {
    std::lock_guard lock(mu_);
    tokens_.insert(token);
  }
  // The lifetime is only told to the client; tokens_ holds no expiry times.
  return Reply{.Body = json{{"access_token", token}, {"expires_in", 300}}.dump()};
}

Reply EntrustStandIn::keys(const RecordedRequest& r) {
  if (auto o = overrides_.Get("keys")) return *o;
  if (!authorized(r)) return error(401, "invalid token");
  return Reply{.Body = json{{"items", entries(opts_.Items)}, {"keys", entries(opts_.Keys)}}.dump()};
}

Reply EntrustStandIn::crypt(bool encrypt, const RecordedRequest& r) {
  // Parsed before the override lookup because the mode decides which override applies.
  json body = json::parse(r.Body, nullptr, false);
  const std::string mode = body.is_object() ? text(body, "mode") : "";
  // Decryption uses "decrypt" in either mode. Encryption uses "ecb" for AES_ECB and "encrypt" for
  // everything else, a malformed body included.
  if (auto o = overrides_.Get(!encrypt ? "decrypt" : mode == "AES_ECB" ? "ecb" : "encrypt")) return *o;
  if (!authorized(r)) return error(401, "invalid token");
  if (!body.is_object()) return error(400, "invalid request body");
  ServiceKey key;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(text(body, "keyGuid"));
    if (it == keys_.end()) return error(404, "key not found");
    // Copied out so that the cipher runs without the lock.
    key = it->second;
  }
  auto data = FromBase64(text(body, "data"));
  auto aad = FromBase64(text(body, "aad"));
  auto iv = FromBase64(text(body, "iv"));
  if (!data || !aad || !iv) return error(400, "invalid base64");
  if (mode == "AES_ECB") {
    // ECB only encrypts here and adds no padding, so the data must be whole 16-byte blocks: 32
    // bytes pass, 20 are refused.
    if (!encrypt || data->empty() || data->size() % 16 != 0) return error(400, "invalid data length");
    return Reply{.Body = json{{"data", ToBase64(str(AESECBNoPad(key, bytes(*data))))}}.dump()};
  }
  if (mode != "AES_GCM") return error(400, "unsupported mode");
  // "data" carries the tag after the ciphertext; the IV goes apart.
  if (encrypt) {
    // The IV answered is the one made by sealing; an "iv" in an encrypt request must be valid
    // base64 but is not used.
    GCMSealed sealed = AESGCMSeal(key, bytes(*data), bytes(*aad));
    return Reply{.Body = json{{"iv", ToBase64(str(sealed.IV))},
                              {"data", ToBase64(str(sealed.Ciphertext) + str(sealed.Tag))}}
                             .dump()};
  }
  // Checked before the subtraction below, which would wrap around for data shorter than the tag.
  // Exactly 16 bytes is a tag over an empty ciphertext.
  if (data->size() < 16 || iv->empty()) return error(400, "decryption failed");
  // The last 16 bytes are the tag: 28 bytes of data split into 12 of ciphertext and 16 of tag.
  auto plain = AESGCMOpen(key, bytes(*iv), bytes(std::string_view(*data).substr(0, data->size() - 16)),
                          bytes(std::string_view(*data).substr(data->size() - 16)), bytes(*aad));
  // Answers the same text as the length check, so a client cannot tell the two failures apart.
  if (!plain) return error(400, "decryption failed");
  return Reply{.Body = json{{"data", ToBase64(str(*plain))}}.dump()};
}

}  // namespace ostrel::internal::testkit
