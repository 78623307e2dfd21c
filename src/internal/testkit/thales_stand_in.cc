/*
 * Checks logins against registered users and client IDs, hands out bearer tokens, and encrypts or
 * decrypts with keys kept in memory. The constructor ties three named operations to their paths;
 * encrypt and decrypt share crypt and differ by a flag. A client logs in first, because crypt
 * refuses a request without a valid bearer token. Each key is a list of versions whose index is
 * the version number, and the tests' Add calls and the handlers share these tables under mu_.
 */
#include "internal/testkit/thales_stand_in.h"

#include <algorithm>
#include <stdexcept>

#include "internal/crypto/random.h"
#include "internal/testkit/aes.h"

namespace ostrel::internal::testkit {
namespace {

// An error object as the service writes it.
json failure(int code, std::string codeDesc, std::string message) {
  return json{{"code", code}, {"codeDesc", std::move(codeDesc)}, {"message", std::move(message)}};
}

// A missing field, a field of another type and an empty text all give "", so callers compare the
// result and need no check of their own. A body that is not an object is treated the same way.
std::string textOf(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return "";
  return body[name].get<std::string>();
}

// Unlike textOf, this tells a missing or undecodable value from a present one, so a required field
// can be refused with 400.
std::optional<base::Bytes> bytesOf(const json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
  auto b = base::DecodeBase64(body[name].get<std::string>());
  if (!b) return std::nullopt;
  return *b;
}

base::Bytes randomKey() {
  base::Bytes key(32);
  // ReadRandom gives a true value on failure, hence the throw on true.
  if (internal::crypto::ReadRandom(key)) throw std::runtime_error("testkit: no randomness");
  return key;
}

}  // namespace

ThalesStandIn::ThalesStandIn() : ThalesStandIn(Options{}) {}

ThalesStandIn::ThalesStandIn(Options opts)
    : JSONStandIn(std::move(opts.Prefix), std::move(opts.Server)) {
  Handle("login", "/api/v1/auth/tokens/",
         [this](const RecordedRequest& r, const json& b) { return login(r, b); });
  Handle("encrypt", "/api/v1/crypto/encrypt",
         [this](const RecordedRequest& r, const json& b) { return crypt(r, b, true); });
  Handle("decrypt", "/api/v1/crypto/decrypt",
         [this](const RecordedRequest& r, const json& b) { return crypt(r, b, false); });
}

void ThalesStandIn::AddUser(std::string name, std::string password, std::string domain) {
  std::lock_guard lock(mu_);
  // Adding a name again replaces its password and domain.
  users_[std::move(name)] = user{std::move(password), std::move(domain)};
}

void ThalesStandIn::AddClient(std::string clientID) {
  std::lock_guard lock(mu_);
  clients_.push_back(std::move(clientID));
}

void ThalesStandIn::AddKey(const std::string& name) { AddKey(name, randomKey()); }

void ThalesStandIn::AddKey(const std::string& name, base::Bytes key) {
  std::lock_guard lock(mu_);
  // Adding a name again drops all its earlier versions and starts over at version 0, so
  // ciphertexts made under them no longer open.
  keys_[name] = {std::move(key)};
}

uint32_t ThalesStandIn::AddVersion(const std::string& name) {
  base::Bytes key = randomKey();
  std::lock_guard lock(mu_);
  // A name never added makes at() throw std::out_of_range instead of creating a key without
  // versions.
  auto& versions = keys_.at(name);
  versions.push_back(std::move(key));
  // The new version is the last index: a key that had only version 0 now has two entries, and the
  // result is 1.
  return static_cast<uint32_t>(versions.size() - 1);
}

JSONStandIn::Answered ThalesStandIn::login(const RecordedRequest& r, const json& body) {
  std::lock_guard lock(mu_);
  // An unknown user, a wrong password and a wrong domain get this same answer, so the reply does
  // not tell which check failed.
  const json denied = failure(1, "NCERRAuthFailed: Authentication failed", "Invalid credentials");
  const std::string grant = textOf(body, "grant_type");
  if (grant == "password") {
    auto it = users_.find(textOf(body, "username"));
    // A request without a domain reads as "", which matches a user added without one and no other.
    if (it == users_.end() || it->second.password != textOf(body, "password") ||
        it->second.domain != textOf(body, "domain"))
      return {401, denied};
  } else if (grant == "client_credential") {
    const std::string id = textOf(body, "client_id");
    // A registered ID is not enough: the connection must also have carried a client certificate.
    // Whether its chain was verified is decided by Server.ClientCAs in the handshake, before this
    // runs.
    if (r.ClientKey.empty() || std::find(clients_.begin(), clients_.end(), id) == clients_.end())
      return {401, denied};
  } else {
    // A missing or unknown grant type is a malformed request, not a failed login, so it gets 400
    // and not 401.
    return {400, failure(4, "NCERRInvalidParamValue: Invalid value for a parameter",
                         "unsupported grant_type")};
  }
  return {200, json{{"jwt", NewToken()}, {"duration", 300}, {"token_type", "Bearer"}}};
}

JSONStandIn::Answered ThalesStandIn::crypt(const RecordedRequest& r, const json& body,
                                           bool encrypt) {
  std::lock_guard lock(mu_);
  // The token is checked before the body is looked at, so a caller without one gets 401 whether or
  // not the key exists.
  if (!ValidBearer(r)) return {401, failure(1, "NCERRAuthFailed: Authentication failed", "")};
  auto it = keys_.find(textOf(body, "id"));
  if (it == keys_.end()) return {404, failure(5, "NCERRResourceNotFound: Resource not found", "")};
  // The reference points into keys_ and stays valid because the lock is held until the function
  // returns.
  const std::vector<base::Bytes>& versions = it->second;
  const std::string mode = textOf(body, "mode");
  // Additional data is optional, and leaving it out means empty.
  const base::Bytes aad = bytesOf(body, "aad").value_or(base::Bytes{});
  const json badParam =
      failure(4, "NCERRInvalidParamValue: Invalid value for a parameter", "invalid request");
  if (encrypt) {
    // AddKey puts in version 0 and nothing removes single versions, so the list is not empty and
    // the subtraction cannot wrap.
    const uint32_t version = static_cast<uint32_t>(versions.size() - 1);
    auto plain = bytesOf(body, "plaintext");
    if (!plain) return {400, badParam};
    if (mode == "GCM") {
      // The contains test must come first: indexing a const json object with a missing key is
      // undefined. Only the full 16-byte tag is accepted.
      if (!body.contains("tag_len") || body["tag_len"] != 16) return {400, badParam};
      // The tag and IV go back as fields of their own, and the client must send both again, with
      // the version, to decrypt.
      GCMSealed s = AESGCMSeal(versions.back(), *plain, aad);
      return {200, json{{"id", it->first},
                        {"version", version},
                        {"mode", "GCM"},
                        {"ciphertext", base::EncodeBase64(s.Ciphertext)},
                        {"tag", base::EncodeBase64(s.Tag)},
                        {"iv", base::EncodeBase64(s.IV)}}};
    }
    if (mode == "ECB") {
      // Without padding, ECB takes whole 16-byte blocks only: 32 bytes pass, 20 are refused, and
      // so is empty input.
      if (textOf(body, "pad") != "none" || plain->empty() || plain->size() % 16 != 0)
        return {400, badParam};
      return {200, json{{"id", it->first},
                        {"version", version},
                        {"mode", "ECB"},
                        {"ciphertext", base::EncodeBase64(AESECBNoPad(versions.back(), *plain))}}};
    }
    return {400, badParam};
  }
  // Decryption covers GCM only and does not fall back to the latest version. A JSON -1 or "0" is
  // not an unsigned number and is refused here.
  if (mode != "GCM" || !body.contains("version") || !body["version"].is_number_unsigned())
    return {400, badParam};
  // Read as 64 bits so that a huge number is not cut down to a valid index. With two versions, 0
  // and 1 pass and 2 gets 404.
  const uint64_t version = body["version"].get<uint64_t>();
  if (version >= versions.size())
    return {404, failure(5, "NCERRResourceNotFound: Resource not found", "no such version")};
  auto iv = bytesOf(body, "iv"), tag = bytesOf(body, "tag"), cipher = bytesOf(body, "ciphertext");
  if (!iv || !tag || !cipher) return {400, badParam};
  // A wrong version, IV, tag or additional data shows up here as a failed tag check and yields no
  // plaintext.
  auto plain = AESGCMOpen(versions[version], *iv, *cipher, *tag, aad);
  if (!plain)
    return {400, failure(12, "NCERRCryptoFailed: Cryptographic operation failed",
                         "message authentication failed")};
  return {200,
          json{{"id", it->first}, {"version", version}, {"plaintext", base::EncodeBase64(*plain)}}};
}

}  // namespace ostrel::internal::testkit
