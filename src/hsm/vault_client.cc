/*
 * Wraps and unwraps data keys and derives private-key seeds by calling a transit service with JSON
 * over HTTP. Seal, Unseal and PrivateKey follow one chain: dial the single Endpoint, login for a
 * token, then encrypt, decrypt or computeHMAC, so no token is carried from one operation to the
 * next. Logins and transit calls both go out through post, and a reply other than 200 becomes an
 * error in vaultReadErrorResponse. Because secrets are wiped along the way, the order of steps
 * matters: a value is copied out of the parsed JSON before that JSON is wiped.
 */
#include "hsm/vault_client.h"

#include <openssl/crypto.h>


#include "hsm/derivation.h"
#include "hsm/envelope.h"
#include "hsm/bearer.h"
#include "hsm/http_helpers.h"
#include "hsm/json_reply.h"
#include "hsm/new_private_key.h"
#include "hsm/sanitize.h"
#include "internal/crypto/x5O9/files.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"

namespace ostrel::hsm {
namespace {

namespace log = internal::log;

// A 200 reply is read up to this: a broken service must not exhaust memory.
constexpr size_t kReplyLimit = 10'000'000;
// Error replies need to carry just a few messages, so they get a tenth of the room of a good
// reply.
constexpr size_t kErrorLimit = 1'000'000;

// Wipes a login token when the operation ends.
struct wiping {
  // A reference, so the string must outlive this object. Declared after the string, it is
  // destroyed first, on early returns too.
  std::string& s;
  ~wiping() { wipe(s); }
};

// The mount's parts, each escaped as one segment: "?", "#" or ".." in it
// cannot change the target, and nested mounts ("team/transit") keep their
// slashes.
void appendMount(std::vector<std::string>& segments, std::string_view mount,
                 std::string_view fallback) {
  // An unset mount means the engine's usual name, as in "transit" or "approle".
  if (mount.empty()) mount = fallback;
  for (;;) {
    const size_t slash = mount.find('/');
    // The part is pushed before the test for the end, so the last one, which has no slash after
    // it, is included: "team/transit" gives "team", then "transit".
    segments.push_back(https::PathEscape(mount.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    mount.remove_prefix(slash + 1);
  }
}

base::Result<std::string> readToken(https::Response& res) {
  auto v = readJSON(res, kReplyLimit);
  if (!v) return base::Fail(v.error());
  std::string token;
  auto auth = readObject(*v, "auth");
  base::Error err = auth ? readText(**auth, "client_token", token) : auth.error();
  // auth points into *v, so the token is copied out first. The wipe comes before the error check
  // so that a reply without a usable token is cleared as well.
  wipe(*v);
  if (err) return base::Fail(err);
  return token;
}


// The token of a KubernetesJWT value: a path ("./", "../" or absolute) names
// a file, whose trailing line break and spaces an editor may have left.
base::Result<std::string> kubernetesToken(const std::string& jwt) {
  std::string path = jwt.empty() ? std::string(kKubernetesTokenFile) : jwt;
  // Anything else is the token itself, even if it looks like a file name: "sa/token" is returned
  // as it stands, while "./sa/token" is read from disk.
  if (!path.starts_with("./") && !path.starts_with("../") && !path.starts_with("/")) return path;
  auto text = internal::crypto::x5O9::readFile(path);
  if (!text) return base::Fail(text.error());
  // Trims the end only: "abc \r\n" becomes "abc", but a trailing tab stays. A file with nothing
  // but these characters yields an empty token.
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) {
    text->back() = 0;
    text->pop_back();
  }
  return text;
}

}  // namespace

base::Error vaultReadErrorResponse(https::Response& res) {
  closeBody done{res};
  const std::string status = thalesSanitize(statusText(res));
  // For a body that cannot be read or has the wrong shape. The status line is kept in the text,
  // since it is then all that is known of the service's answer.
  auto failed = [&](const base::Error& cause) {
    return base::Errorf("failed to read [{}] response body: {}", status, cause);
  };
  auto body = readBody(res, kErrorLimit);
  if (!body) return failed(body.error());
  auto v = decodeObject(*body);
  if (!v) return failed(v.error());
  auto errors = v->find("errors");
  // empty() also holds for null and for an empty array, so {"errors":[]} and {"errors":null} end
  // here. A plain string such as {"errors":"x"} goes on to the type error below.
  if (errors == v->end() || errors->empty())
    return base::Errorf("[{}] response body contained no error information", status);
  const auto notTexts = [&] {
    return failed(base::Errorf("cannot read {} into field \"errors\" of type []string",
                               errors->type_name()));
  };
  if (!errors->is_array()) return notTexts();
  std::string joined;
  for (const auto& e : *errors) {
    if (!e.is_string()) return notTexts();
    // Compares addresses, not values, so equal messages still get their separator: ["x","x"]
    // becomes "x x".
    if (&e != &errors->front()) joined.push_back(' ');
    joined.append(e.get_ref<const std::string&>());
  }
  return base::Error::New(thalesSanitize(joined));
}

// Logins pass a null token because they have none yet, and transit calls pass the one they were
// given. An empty ns sends no namespace header.
base::Result<https::Response> vaultClient::post(const base::Context& ctx, Client& c,
                                                const std::vector<std::string>& segments,
                                                std::string body, std::string_view ns,
                                                const std::string* token) const {
  // Views into segments, which therefore has to stay unchanged until the URL is joined.
  std::vector<std::string_view> elems(segments.begin(), segments.end());
  https::Request req =
      https::Request::New(ctx, "POST", https::JoinPath(c.BaseURL(), elems), base::AsBytes(body));
  // A token from a reply could otherwise add lines to the request.
  base::Error err = token ? setHeader(req, "X-Vault-Token", *token) : base::Error();
  if (!err && !ns.empty()) err = setHeader(req, "X-Vault-Namespace", std::string(ns));
  // A header that was refused becomes the result without anything being sent. Both cases then
  // reach the wipe, which must follow Do because the request is built from body's bytes.
  auto res = err ? base::Result<https::Response>(base::Fail(err)) : c.Do(req);
  wipe(body);
  return res;
}

std::vector<std::string> vaultClient::transitPath(std::string_view op) const {
  std::vector<std::string> segments = {"v1"};
  // With TransitPath "team/transit", op "encrypt" and key "k1" the segments are v1, team, transit,
  // encrypt, k1.
  appendMount(segments, TransitPath, "transit");
  segments.emplace_back(op);
  segments.push_back(https::PathEscape(TransitKey));
  return segments;
}

base::Result<std::string> vaultClient::login(const base::Context& ctx, Client& c) const {
  // Only the full AppRole pair counts. An ID without a secret is passed over: with a Kubernetes
  // role set the login uses that role, and without one it fails as not configured.
  if (!AppRoleID.empty() && !AppRoleSecret.empty()) {
    // Two complete configurations are refused rather than ranked, so that neither is silently
    // ignored.
    if (!KubernetesRole.empty())
      return base::Fail(base::Errorf(
          "{}: invalid auth configuration: AppRole and Kubernetes configuration are present",
          Product));
    return loginWithAppRole(ctx, c);
  }
  if (!KubernetesRole.empty()) return loginWithKubernetes(ctx, c);
  return base::Fail(base::Errorf("{}: no auth configuration provided", Product));
}

base::Result<std::string> vaultClient::loginAt(const base::Context& ctx, Client& c,
                                               std::string_view method, std::string_view mount,
                                               std::string_view ns, jsonBody& body,
                                               bool keep) const {
  std::vector<std::string> segments = {"v1", "auth"};
  // An empty mount falls back to the method's name, so AppRole logs in at v1/auth/approle/login by
  // default.
  appendMount(segments, mount, method);
  segments.emplace_back("login");
  // The credentials leave body here. It is taken by non-const reference because it is wiped once
  // its text is made, so the caller cannot use it again.
  auto res = post(ctx, c, segments, dumpAndWipe(body), ns, nullptr);
  if (!res)
    return base::Fail(log::NewError(res.error(), "{}: failed to login with {}: {}", Product, method,
                                    res.error()));
  closeBody done{*res};
  if (res->StatusCode != 200) {
    base::Error err = vaultReadErrorResponse(*res);
    return base::Fail(log::NewError(err, "{}: failed to login with {}: {}", Product, method, err));
  }
  auto token = readToken(*res);
  if (!token) {
    // The message holds the read error's text either way; keep decides only whether that error is
    // also passed on as the cause. AppRole keeps it, Kubernetes does not.
    base::Error cause = keep ? token.error() : base::Error();
    return base::Fail(log::NewError(cause, "{}: failed to read {} response: {}", Product, method,
                                    token.error()));
  }
  return token;
}

base::Result<std::string> vaultClient::loginWithAppRole(const base::Context& ctx, Client& c) const {
  jsonBody body;
  body["role_id"] = AppRoleID;
  body["secret_id"] = AppRoleSecret;
  return loginAt(ctx, c, "approle", AppRolePath, AppRoleNamespace, body, true);
}

base::Result<std::string> vaultClient::loginWithKubernetes(const base::Context& ctx,
                                                           Client& c) const {
  // Read anew at each login, so a token file replaced while the process runs is picked up by the
  // next operation.
  auto jwt = kubernetesToken(KubernetesJWT);
  if (!jwt)
    return base::Fail(log::NewError("{}: failed to read kubernetes JWT: {}", Product, jwt.error()));
  jsonBody body;
  body["role"] = KubernetesRole;
  body["jwt"] = std::move(*jwt);
  // A moved-from string has unspecified content and may still hold characters of the token.
  wipe(*jwt);
  return loginAt(ctx, c, "kubernetes", KubernetesPath, KubernetesNamespace, body, false);
}

base::Error vaultClient::unreadable(const base::Error& cause) const {
  return log::NewError("{}: failed to read response body: {}", Product, cause);
}

base::Result<json> vaultClient::transit(const base::Context& ctx, Client& c,
                                                  const std::string& token, std::string_view op,
                                                  jsonBody& body, std::string_view what) const {
  // TransitNamespace is separate from the namespaces of the two logins, so a token can be obtained
  // in one namespace and used in another.
  auto res = post(ctx, c, transitPath(op), dumpAndWipe(body), TransitNamespace, &token);
  if (!res) return base::Fail(log::NewError("{}: failed to send request: {}", Product, res.error()));
  closeBody done{*res};
  if (res->StatusCode != 200) {
    base::Error err = vaultReadErrorResponse(*res);
    // what completes the sentence and may differ from op: computeHMAC calls "hmac" but reports
    // "failed to generate private key".
    return base::Fail(log::NewError(err, "{}: failed to {}: {}", Product, what, err));
  }
  auto v = readJSON(*res, kReplyLimit);
  if (!v) return base::Fail(unreadable(v.error()));
  // The caller now owns the parsed reply. For decrypt and hmac it holds secret material, which
  // those callers wipe after copying their value out.
  return v;
}

base::Result<base::Bytes> vaultClient::encrypt(const base::Context& ctx, Client& c,
                                               const std::string& token,
                                               std::span<const uint8_t> data,
                                               std::span<const uint8_t> ad) const {
  // Checked before any request, since the key name is the last segment of the path.
  if (TransitKey.empty()) return base::Fail(base::Errorf("{}: transit key is empty", Product));
  jsonBody body;
  body["plaintext"] = base64(data);
  // Left out when empty, and decrypt does the same. Data wrapped with ad can be unwrapped only
  // with the same ad.
  if (!ad.empty()) body["associated_data"] = base64(ad);
  auto v = transit(ctx, c, token, "encrypt", body, "encrypt");
  if (!v) return base::Fail(v.error());
  std::string ciphertext;
  auto reply = readObject(*v, "data");
  base::Error err = reply ? readText(**reply, "ciphertext", ciphertext) : reply.error();
  // An envelope without its wrapped key could never be opened again.
  if (!err && ciphertext.empty()) err = base::Error::New("no ciphertext in response");
  if (err) return base::Fail(unreadable(err));
  // The service's text is kept as it is, not decoded, because decrypt has to send back exactly
  // this text.
  return base::Bytes(ciphertext.begin(), ciphertext.end());
}

base::Result<base::Bytes> vaultClient::decrypt(const base::Context& ctx, Client& c,
                                               const std::string& token,
                                               std::string_view ciphertext,
                                               std::span<const uint8_t> ad) const {
  if (TransitKey.empty()) return base::Fail(base::Errorf("{}: transit key is empty", Product));
  jsonBody body;
  body["ciphertext"] = std::string(ciphertext);
  if (!ad.empty()) body["associated_data"] = base64(ad);
  auto v = transit(ctx, c, token, "decrypt", body, "decrypt");
  if (!v) return base::Fail(v.error());
  base::Bytes plaintext;
  auto data = readObject(*v, "data");
  // data points into *v, so plaintext is filled before the wipe and data must not be used after
  // it. err is examined last so that a malformed reply is wiped too.
  base::Error err = data ? readBytes(**data, "plaintext", plaintext) : data.error();
  wipe(*v);  // the reply's copy of the data key
  if (err) return base::Fail(unreadable(err));
  return plaintext;
}

base::Error vaultClient::computeHMAC(const base::Context& ctx, Client& c, const std::string& token,
                                     std::span<const uint8_t> message,
                                     std::span<uint8_t, 32> mac) const {
  jsonBody body;
  body["input"] = base64(message);
  // Fixes the result at 32 bytes, the size of mac.
  body["algorithm"] = "sha2-256";
  auto v = transit(ctx, c, token, "hmac", body, "generate private key");
  if (!v) return v.error();
  std::string text;
  auto data = readObject(*v, "data");
  base::Error err = data ? readText(**data, "hmac", text) : data.error();
  wipe(*v);
  if (err) return unreadable(err);
  wiping textGone{text};

  // "vault:v<version>:<base64>"; neither the prefix nor the version is
  // checked.
  std::string_view rest = text;
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos)
    return log::NewError("{}: HMAC checksum does not contain 'vault:' prefix", Product);
  rest.remove_prefix(colon + 1);
  colon = rest.find(':');
  if (colon == std::string_view::npos)
    return log::NewError("{}: HMAC checksum does not contain a key version", Product);
  rest.remove_prefix(colon + 1);
  auto sum = base::DecodeBase64(rest);
  if (!sum) return log::NewError(sum.error(), "{}: failed to parse HMAC checksum: {}", Product, sum.error());
  const size_t n = sum->size();
  // mac is written only when the length fits, so it is untouched on failure. The decoded bytes are
  // cleared before the length error is returned, whatever their number.
  if (n == 32) std::copy(sum->begin(), sum->end(), mac.begin());
  OPENSSL_cleanse(sum->data(), sum->size());
  if (n != 32) return log::NewError("{}: invalid HMAC checksum length {}", Product, n);
  return {};
}

base::Result<base::Bytes> vaultClient::Seal(const base::Context& ctx,
                                            std::span<const uint8_t> plaintext) const {
  using Envelope = pellmor::kms::HashicorpVaultCiphertext;
  // The callback hands the service the data key and ad, never plaintext. Dialing and logging in
  // happen inside it, once per sealed message.
  return sealEnvelope<Envelope>(
      plaintext, [&](std::span<const uint8_t, 32> dataKey, std::span<const uint8_t> ad,
                     Envelope& envelope) -> base::Error {
        auto c = dial(ctx, Product, TLS, std::span(&Endpoint, 1));
        if (!c) return c.error();
        auto token = login(ctx, **c);
        if (!token) return base::Wrapf(token.error(), "hsm: failed to authenticate: {}", token.error());
        // Placed after the check because a failed result has no token to refer to. It runs when
        // the callback returns, after encrypt is done with the token.
        wiping tokenGone{*token};
        auto wrapped = encrypt(ctx, **c, *token, dataKey, ad);
        if (!wrapped)
          return base::Wrapf(wrapped.error(), "hsm: failed to encrypt plaintext: {}",
                             wrapped.error());
        envelope.set_datakey(std::string(wrapped->begin(), wrapped->end()));
        return {};
      });
}

base::Result<base::Bytes> vaultClient::Unseal(const base::Context& ctx,
                                              std::span<const uint8_t> sealed) const {
  using Envelope = pellmor::kms::HashicorpVaultCiphertext;
  return unsealEnvelope<Envelope>(
      sealed, [&](const Envelope& envelope, std::span<const uint8_t> ad) -> base::Result<base::Bytes> {
        auto c = dial(ctx, Product, TLS, std::span(&Endpoint, 1));
        if (!c) return base::Fail(c.error());
        auto token = login(ctx, **c);
        if (!token) return base::Fail(token.error());
        wiping tokenGone{*token};
        // ad comes from unsealEnvelope and has to match what Seal sent for this envelope, or the
        // service refuses to unwrap the key.
        return decrypt(ctx, **c, *token, envelope.datakey(), ad);
      });
}

base::Result<mtls::PrivateKey> vaultClient::PrivateKey(const base::Context& ctx,
                                                       std::span<const uint8_t> context) const {
  auto c = dial(ctx, Product, TLS, std::span(&Endpoint, 1));
  if (!c) return base::Fail(c.error());
  auto token = login(ctx, **c);
  if (!token) return base::Fail(token.error());
  wiping tokenGone{*token};
  secretBytes<32> seed;
  // HMAC is deterministic: the same context under the same key version gives the same seed.
  // Changing what prefixSeed adds would therefore change the derived keys.
  if (base::Error err = computeHMAC(ctx, **c, *token, prefixSeed(context), seed.bytes))
    return base::Fail(err);
  return newPrivateKey(seed.bytes);
}

}  // namespace ostrel::hsm
