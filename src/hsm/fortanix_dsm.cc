/*
 * Turns seal, unseal and key derivation into HTTPS calls to a DSM cluster. Each operation dials
 * the endpoints, trades the API key for a session token and makes one crypto call with it; nothing
 * is kept for the next operation. Sealing names the security object by its configured name but
 * stores the key ID from the reply, and unsealing asks for that ID, so an envelope does not depend
 * on the name staying configured. The private key is derived from the service's encryption of a
 * constant block, which makes it repeatable without storing it.
 */
#include "hsm/fortanix_dsm.h"

#include <openssl/crypto.h>

#include "hsm/bearer.h"
#include "hsm/derivation.h"
#include "hsm/envelope.h"
#include "hsm/sanitize.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"

namespace ostrel::hsm {
namespace {

namespace log = internal::log;

constexpr std::string_view kWord = "fortanix";
// Applies before white space is trimmed: a line feed followed by 1999 letters yields 511 letters,
// not 512.
constexpr size_t kErrorTextLimit = 512;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The early return keeps npos out of this sum. For " a b " the first kept index is 1 and the
  // last is 3, so the length is 3 - 1 + 1 = 3. The view still points into the caller's text.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The error of a failed reply: its JSON message or error, or the start of
// a body of another type, or the status. What the service wrote is cleaned
// after the cut, since it ends up in log lines.
base::Error fortanixReadErrorResponse(https::Response& res) {
  const std::string status = thalesSanitize(statusText(res));
  if (!res.Body) return base::Error::New(status);
  if (res.Headers.Get("Content-Type").starts_with("application/json")) {
    base::Result<json> obj = readReply(res);
    std::string message, error;
    base::Error err = obj ? readText(*obj, "message", message) : obj.error();
    // Reached only with err empty, which also means that obj holds a value and may be
    // dereferenced.
    if (!err) err = readText(*obj, "error", error);
    if (err) return base::Errorf("failed to read [{}] response body: {}", status, err);
    if (!message.empty()) return base::Error::New(thalesSanitize(message));
    if (!error.empty()) return base::Error::New(thalesSanitize(error));
    return base::Error::New(status);
  }
  base::Result<std::string> text = readBody(res, kErrorTextLimit);
  if (!text) return base::Errorf("failed to read [{}] response body: {}", status, text.error());
  std::string_view trimmed = trimSpace(*text);
  if (trimmed.empty()) return base::Error::New(status);
  return base::Error::New(thalesSanitize(trimmed));
}

// The session's access token.
base::Result<std::string> login(const FortanixDSM& k, const base::Context& ctx, Client& c) {
  if (k.APIKey.empty()) return base::Fail(base::Error::New("fortanix: missing DSM API key"));
  https::Request req = c.NewRequest(ctx, "POST", {"sys", "v1", "session", "auth"});
  if (base::Error err = setHeader(req, "Authorization", "Basic " + k.APIKey))
    return base::Fail(log::NewError("fortanix: failed to send request: {}", err));
  req.Headers.Set("Accept", "application/json");
  return tokenLogin(c, req, kWord, "access_token",
                    "fortanix: server response does not contain an access token",
                    fortanixReadErrorResponse);
}

// Posts one call under crypto/v1 and gives the reply to decode. Its errors carry no "fortanix: "
// prefix; the callers add it when they log them.
base::Error doCrypto(const base::Context& ctx, Client& c, std::string_view token,
                     std::string_view op, jsonBody body,
                     const std::function<base::Error(const json&)>& decode) {
  return bearerDo(ctx, c, {"crypto", "v1", op}, token, std::move(body), fortanixReadErrorResponse,
                  decode);
}

jsonBody keyRef(std::string_view field, std::string_view value) {
  jsonBody key = jsonBody::object();
  if (!value.empty()) key[std::string(field)] = value;
  return key;
}

// The service's answer for one data key. Decryption needs all four parts again, so each of them is
// stored in the envelope.
struct wrapped {
  std::string kid;
  base::Bytes cipher, iv, tag;
};

base::Result<wrapped> encrypt(const FortanixDSM& k, const base::Context& ctx, Client& c,
                              std::string_view token, std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> ad) {
  if (k.KeyName.empty()) return base::Fail(base::Error::New("fortanix: missing DSM key name"));
  jsonBody body;
  body["key"] = keyRef("name", k.KeyName);
  body["alg"] = "AES";
  body["mode"] = "GCM";
  body["tag_len"] = 128;
  body["ad"] = base64(ad);
  body["plain"] = base64(plaintext);
  wrapped out;
  base::Error err = doCrypto(ctx, c, token, "encrypt", std::move(body), [&](const json& r) {
    base::Error e = readText(r, "kid", out.kid);
    if (!e) e = readBytes(r, "cipher", out.cipher);
    if (!e) e = readBytes(r, "iv", out.iv);
    if (!e) e = readBytes(r, "tag", out.tag);
    return e;
  });
  if (err) return base::Fail(log::NewError(err, "fortanix: failed to encrypt plaintext: {}", err));
  // Unsealing names the key by this ID alone, so a seal without it would give an envelope that
  // cannot be opened.
  if (out.kid.empty())
    return base::Fail(log::NewError("fortanix: server response does not contain a key ID"));
  return out;
}

base::Result<base::Bytes> decrypt(const base::Context& ctx, Client& c, std::string_view token,
                                  const pellmor::kms::FortanixDSMCiphertext& env,
                                  std::span<const uint8_t> ad) {
  if (env.keyid().empty())
    return base::Fail(base::Error::New("fortanix: invalid ciphertext: missing DSM key ID"));
  jsonBody body;
  body["key"] = keyRef("kid", env.keyid());
  body["alg"] = "AES";
  body["mode"] = "GCM";
  body["iv"] = base64(base::AsBytes(env.iv()));
  body["tag"] = base64(base::AsBytes(env.tag()));
  body["ad"] = base64(ad);
  body["cipher"] = base64(base::AsBytes(env.datakey()));
  base::Bytes plain;
  base::Error err = doCrypto(ctx, c, token, "decrypt", std::move(body),
                             [&](const json& r) { return readBytes(r, "plain", plain); });
  if (err) {
    // A decode that fails may already have put key bytes here, and they must not stay in freed
    // memory. On success the bytes pass to unsealEnvelope, which cleanses them after the local
    // opening.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(log::NewError(err, "fortanix: failed to decrypt ciphertext: {}", err));
  }
  return plain;
}

}  // namespace

base::Result<base::Bytes> FortanixDSM::Seal(const base::Context& ctx,
                                            std::span<const uint8_t> plaintext) {
  auto c = dial(ctx, kWord, TLS, Endpoints);
  if (!c) return base::Fail(c.error());
  base::Result<std::string> token = login(*this, ctx, **c);
  if (!token) return base::Fail(token.error());
  return sealEnvelope<pellmor::kms::FortanixDSMCiphertext>(
      plaintext,
      [&](std::span<const uint8_t, 32> dataKey, std::span<const uint8_t> ad,
          pellmor::kms::FortanixDSMCiphertext& env) -> base::Error {
        base::Result<wrapped> w = encrypt(*this, ctx, **c, *token, dataKey, ad);
        if (!w) return w.error();
        env.set_keyid(w->kid);
        env.set_iv(std::string(w->iv.begin(), w->iv.end()));
        env.set_tag(std::string(w->tag.begin(), w->tag.end()));
        env.set_datakey(std::string(w->cipher.begin(), w->cipher.end()));
        return {};
      });
}

base::Result<base::Bytes> FortanixDSM::Unseal(const base::Context& ctx,
                                              std::span<const uint8_t> sealed) {
  return unsealEnvelope<pellmor::kms::FortanixDSMCiphertext>(
      sealed,
      [&](const pellmor::kms::FortanixDSMCiphertext& env,
          std::span<const uint8_t> ad) -> base::Result<base::Bytes> {
        // Dialing waits until this callback runs, so an envelope that does not decode or has
        // another cipher is refused without a connection.
        auto c = dial(ctx, kWord, TLS, Endpoints);
        if (!c) return base::Fail(c.error());
        base::Result<std::string> token = login(*this, ctx, **c);
        if (!token) return base::Fail(token.error());
        return decrypt(ctx, **c, *token, env, ad);
      });
}

base::Result<mtls::PrivateKey> FortanixDSM::PrivateKey(const base::Context& ctx,
                                                       std::span<const uint8_t> context) {
  // Checked before dialing, whereas Seal finds a missing name only in encrypt, after the login.
  if (KeyName.empty()) return base::Fail(base::Error::New("fortanix: missing DSM key name"));
  auto c = dial(ctx, kWord, TLS, Endpoints);
  if (!c)
    return base::Fail(
        base::Wrapf(c.error(), "fortanix: failed to generate private key: {}", c.error()));
  // Logs as well as wraps. A refused login was already logged by the login step and so leaves two
  // records; a dial error above is only wrapped and leaves no second one.
  const auto failed = [](const base::Error& err) {
    return base::Fail(log::NewError(err, "fortanix: failed to generate private key: {}", err));
  };
  base::Result<std::string> token = login(*this, ctx, **c);
  if (!token) return failed(token.error());
  jsonBody body;
  body["key"] = keyRef("name", KeyName);
  body["alg"] = "AES";
  body["mode"] = "CBCNOPAD";
  // IV and block are constants, so CBC returns the same bytes for the same security object each
  // time. Changing either constant would change the private keys derived from existing objects.
  body["iv"] = base64(kFortanixIV);
  body["plain"] = base64(kFortanixBlock);
  base::Bytes k;
  base::Error err = doCrypto(ctx, **c, *token, "encrypt", std::move(body),
                             [&](const json& r) { return readBytes(r, "cipher", k); });
  if (err) return failed(err);
  // CBC without padding returns as many bytes as it was given, so another length cannot be the
  // expected ciphertext.
  const size_t n = k.size();
  base::Result<mtls::PrivateKey> key =
      n == kFortanixBlock.size()
          ? derivePrivateKey(k, kFortanixLabel, context)
          : base::Fail(log::NewError("fortanix: invalid ciphertext length {}", n));
  // These bytes are the secret behind the private key. They are wiped after the derivation has
  // used them, and also when their length was refused.
  if (n > 0) OPENSSL_cleanse(k.data(), n);
  return key;
}

}  // namespace ostrel::hsm
