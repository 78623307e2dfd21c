/*
 * Registers POST routes on a StandIn for two kinds of login and three transit calls, and answers
 * them from memory. A login checks the namespace and credentials and adds a random token to
 * tokens_; a transit call must bring one of these tokens before it may seal, open or compute a
 * MAC. Both handlers look for an override first, so a test can force a reply ahead of all checks.
 * Versions are numbered from 1 without gaps, so the size of versions_ is also the latest number;
 * mu_ guards both tables.
 */
#include "internal/testkit/vault_stand_in.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/testkit/service_crypto.h"

namespace ostrel::internal::testkit {
namespace {

using json = nlohmann::json;

Reply errors(int status, std::vector<std::string> texts) {
  return Reply{.Status = status, .Body = json{{"errors", texts}}.dump()};
}

// A missing field and one that is not a string both give "". Callers have already made sure that
// body is an object.
std::string text(const json& body, const char* field) {
  auto it = body.find(field);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Letters, digits and "-", "_", "~" and "." stay, and every other byte becomes % and two hex
// digits: "a/b" gives "a%2Fb". A segment that is just "." or ".." would read as a step in the
// path, so its dots are escaped as well, ".." giving "%2E%2E", while "a.b" stays as it is.
std::string VaultStandIn::Escape(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && segment != "." &&
                                                                segment != "..")) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

VaultStandIn::VaultStandIn() : VaultStandIn(Options{}) {}

VaultStandIn::VaultStandIn(Options opts) : opts_(std::move(opts)) {
  // The first version must exist before the server starts, since transit looks up the latest one
  // without checking that there is any.
  AddVersion();
  server_ = std::make_unique<StandIn>(opts_.Server);
  for (const auto& [call, mount] : {std::pair{"approle", opts_.AppRolePath},
                                    std::pair{"kubernetes", opts_.KubernetesPath}}) {
    // The lambda outlives the loop, so it holds its own copy of the call's name.
    server_->Route("POST", "/v1/auth/" + mount + "/login",
                   [this, call = std::string(call)](const RecordedRequest& r) { return login(call, r); });
  }
  for (const char* call : {"encrypt", "decrypt", "hmac"}) {
    // The key name is escaped because StandIn compares the path as it was sent, without decoding
    // it.
    server_->Route("POST", "/v1/" + opts_.TransitPath + "/" + call + "/" + Escape(opts_.Key),
                   [this, call = std::string(call)](const RecordedRequest& r) {
                     return transit(call, r);
                   });
  }
}

uint32_t VaultStandIn::AddVersion() {
  version v;
  // Sealing and MAC get separate random keys, drawn before the lock is taken.
  if (RAND_bytes(v.seal.data(), 32) != 1 || RAND_bytes(v.mac.data(), 32) != 1)
    throw std::runtime_error("testkit: no randomness");
  std::lock_guard lock(mu_);
  // The first version is 1, which leaves 0 free to mean "no version" in decrypt.
  const uint32_t n = static_cast<uint32_t>(versions_.size()) + 1;
  versions_.emplace(n, v);
  return n;
}

std::array<uint8_t, 32> VaultStandIn::HMACKey(uint32_t n) const {
  std::lock_guard lock(mu_);
  // The key is returned as a copy, so a test can compute the expected MAC itself. An unknown
  // number throws std::out_of_range.
  return versions_.at(n).mac;
}

Reply VaultStandIn::login(const std::string& call, const RecordedRequest& r) {
  if (auto o = overrides_.Get(call)) return *o;
  const bool approle = call == "approle";
  // Get gives "" for an absent header, so a login set up with namespace "" expects a request
  // without one.
  if (r.Get("X-Vault-Namespace") != (approle ? opts_.AppRoleNamespace : opts_.KubernetesNamespace))
    return errors(400, {"no handler for route \"auth/" + call + "/login\""});
  // With exceptions turned off, broken JSON parses to a discarded value, which is not an object
  // and so gets the 400 below.
  json body = json::parse(r.Body, nullptr, false);
  if (!body.is_object()) return errors(400, {"failed to parse JSON input"});
  const bool ok = approle ? text(body, "role_id") == opts_.RoleID &&
                                text(body, "secret_id") == opts_.SecretID
                          : text(body, "role") == opts_.Role && text(body, "jwt") == opts_.JWT;
  if (!ok) return errors(400, {approle ? "invalid role or secret ID" : "permission denied"});
  std::array<uint8_t, 16> raw{};
  RAND_bytes(raw.data(), raw.size());
  // The 16 random bytes become 32 hex digits, so a token is 36 characters long.
  const std::string token = "hvs." + Hex(raw);
  {
    std::lock_guard lock(mu_);
    tokens_.insert(token);
  }
  json reply = {{"request_id", "0c2d5a53-6a8e-4b7e-9f1e-5d1f0f9c8a77"},
                {"auth",
                 {{"client_token", token},
                  {"token_type", "service"},
                  {"token_policies", {"default", "ostrel"}}}}};
  return Reply{.Body = reply.dump()};
}

Reply VaultStandIn::transit(const std::string& call, const RecordedRequest& r) {
  if (auto o = overrides_.Get(call)) return *o;
  {
    // The braces release the lock here, because it is taken again further down and std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lock(mu_);
    if (!tokens_.contains(r.Get("X-Vault-Token"))) return errors(403, {"permission denied"});
  }
  if (r.Get("X-Vault-Namespace") != opts_.TransitNamespace)
    return errors(404, {"no handler for route \"" + opts_.TransitPath + "\""});
  json body = json::parse(r.Body, nullptr, false);
  if (!body.is_object()) return errors(400, {"failed to parse JSON input"});
  // Decoded for every call, but only encrypt and decrypt look at the result; hmac ignores it.
  auto ad = FromBase64(text(body, "associated_data"));

  // Held to the end so that the latest number and the keys looked up by it belong together while
  // AddVersion may run in another thread.
  std::lock_guard lock(mu_);
  const uint32_t latest = static_cast<uint32_t>(versions_.size());
  if (call == "encrypt") {
    auto plaintext = FromBase64(text(body, "plaintext"));
    if (!plaintext || !ad) return errors(400, {"invalid base64"});
    std::string sealed = SealGCM(versions_.at(latest).seal, *plaintext, *ad);
    return Reply{.Body = json{{"data", {{"ciphertext", "vault:v" + std::to_string(latest) + ":" +
                                                           ToBase64(sealed)},
                                        {"key_version", latest}}}}
                             .dump()};
  }
  if (call == "decrypt") {
    // "vault:v<n>:<base64>"
    const std::string ct = text(body, "ciphertext");
    uint32_t n = 0;
    // The search starts behind "vault:v", whose own colon is at 5. In "vault:v12:AAAA" it finds 9,
    // so the number is the two characters from 7 and the data starts at 10. A wrong prefix leaves
    // n at 0, which no version has, so it ends as an invalid ciphertext.
    size_t colon = ct.find(':', 7);
    if (ct.starts_with("vault:v") && colon != std::string::npos)
      n = static_cast<uint32_t>(std::strtoul(ct.substr(7, colon - 7).c_str(), nullptr, 10));
    auto raw = colon == std::string::npos ? std::nullopt : FromBase64(ct.substr(colon + 1));
    if (!versions_.contains(n) || !raw || !ad) return errors(400, {"invalid ciphertext"});
    auto plaintext = OpenGCM(versions_.at(n).seal, *raw, *ad);
    // The text was well formed, but the tag does not verify under this version and associated
    // data, so the error differs from the one above.
    if (!plaintext) return errors(400, {"cipher: message authentication failed"});
    return Reply{.Body = json{{"data", {{"plaintext", ToBase64(*plaintext)}}}}.dump()};
  }
  // hmac
  if (text(body, "algorithm") != "sha2-256") return errors(400, {"unsupported algorithm"});
  // The MAC uses the latest version's mac key, the one HMACKey returns for that number, and the
  // result carries the number as its prefix.
  auto input = FromBase64(text(body, "input"));
  if (!input) return errors(400, {"invalid base64"});
  return Reply{.Body = json{{"data", {{"hmac", "vault:v" + std::to_string(latest) + ":" +
                                                   ToBase64(HMACSHA256(versions_.at(latest).mac,
                                                                       *input))}}}}
                           .dump()};
}

}  // namespace ostrel::internal::testkit
