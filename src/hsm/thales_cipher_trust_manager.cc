/*
 * Seals, unseals and derives private keys with a key held by a Thales CipherTrust Manager, over
 * its JSON interface. Each operation dials a client, logs in with a client certificate or a
 * password to get a token, and sends its crypto request with that token; neither client nor token
 * is kept for the next call. Seal and Unseal give sealEnvelope and unsealEnvelope the callbacks
 * that wrap and unwrap the data key, while PrivateKey encrypts a fixed block and derives the key
 * from the result.
 */
#include "hsm/thales_cipher_trust_manager.h"

#include <openssl/crypto.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>

#include "base/gofmt.h"
#include "hsm/bearer.h"
#include "hsm/client_cert.h"
#include "hsm/derivation.h"
#include "hsm/envelope.h"
#include "hsm/sanitize.h"
#include "hsm/thales_clock.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"

namespace ostrel::hsm {

// The clock that warnExpiry reads. It is a replaceable function, so that expiry can be judged
// against a chosen time, and atomic, so that it can be swapped while operations run.
std::atomic<base::Time (*)()> thalesNow{&base::Time::Now};

namespace {

namespace log = internal::log;

constexpr std::string_view kWord = "thales";
constexpr std::string_view kProduct = "Thales CipherTrust Manager";

// The six ASCII whitespace characters, tested without std::isspace, which is undefined for
// negative char values.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The credentials and endpoints fit together; run before any file is read
// or connection made.
base::Error checkAuth(const ThalesCipherTrustManager& k) {
  // An empty ClientID selects the password login, which makes no use of a certificate, so
  // certificate settings are refused here instead of being silently ignored.
  if (k.ClientID.empty()) {
    if (!k.TLSClientCertificate.empty() || !k.TLSClientKey.empty())
      return log::NewError("thales: client ID required for TLS client certificate");
    return {};
  }
  if (!k.Username.empty() || !k.Password.empty())
    return log::NewError("thales: client ID cannot be used with username or password");
  // front and back need a non-empty string, which the first branch has made sure of.
  if (isSpace(k.ClientID.front()) || isSpace(k.ClientID.back()))
    return log::NewError("thales: client ID must not contain leading or trailing whitespace");
  // A client certificate is presented in the TLS handshake, so an endpoint without TLS could never
  // receive it.
  for (const std::string& e : k.Endpoints) {
    std::optional<std::string> scheme = endpointScheme(e);
    // dial reports what does not parse.
    if (!scheme || *scheme == "https") continue;
    // The URL as parsed: its scheme in lower case, a password masked.
    const std::string text = maskPassword(endpointText(e));
    return log::NewError(
        "thales: client certificate authentication requires https endpoints (got {})",
        base::Quote(*scheme + text.substr(text.find("://"))));
  }
  return {};
}

// The leaf's expiry against the clock: a WARN record when it has passed or
// is at most 30 days away.
void warnExpiry(const https::Certificate& cert) {
  std::shared_ptr<X509> leaf = cert.Leaf;
  // Without a parsed leaf, the first chain entry is parsed from its DER bytes. d2i_X509 advances
  // the pointer it is given, hence the separate p. If parsing fails, leaf stays null and the
  // warning is skipped; the certificate is still used.
  if (!leaf && !cert.Chain.empty()) {
    const unsigned char* p = cert.Chain.front().data();
    leaf.reset(d2i_X509(nullptr, &p, static_cast<long>(cert.Chain.front().size())), X509_free);
  }
  if (!leaf) return;
  struct tm tm {};
  const ASN1_TIME* t = X509_get0_notAfter(leaf.get());
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return;
  // Certificate times are in UTC, so timegm is needed; mktime would shift the expiry by the local
  // time zone.
  const base::Time expiry = base::Time::Unix(timegm(&tm));
  const base::Time now = thalesNow.load()();
  // At the exact moment of expiry the difference is 0 and the second message is logged. A
  // certificate with exactly 30 days left warns too; one with 30 days and a second does not.
  if (now > expiry) {
    log::Warnf("thales: CipherTrust Manager client certificate expired at {}, renew it",
               expiry.FormatRFC3339());
  } else if (expiry.Sub(now) <= std::chrono::hours(30 * 24)) {
    log::Warnf("thales: CipherTrust Manager client certificate expires at {}, renew it before then",
               expiry.FormatRFC3339());
  }
}

// Checks the settings, then connects. With a password login the TLS settings go to dial as they
// are; with a client ID the certificate is loaded again on each call, so replaced files take
// effect at the next operation.
base::Result<std::unique_ptr<Client>> dialClient(const ThalesCipherTrustManager& k,
                                                 const base::Context& ctx) {
  if (base::Error err = checkAuth(k)) return base::Fail(err);
  if (k.ClientID.empty()) return dial(ctx, kWord, k.TLS, k.Endpoints);
  base::Result<https::Certificate> cert =
      loadClientCert(k.TLSClientCertificate, k.TLSClientKey, kProduct);
  if (!cert) return base::Fail(log::NewError(cert.error(), "{}", cert.error()));
  warnExpiry(*cert);
  // k.TLS is shared, so the certificate callback goes on a copy and other users of those settings
  // never see it. Without settings, the copy starts from a minimum of TLS 1.2.
  auto tls =
      k.TLS ? std::make_shared<https::TLSConfig>(*k.TLS)
            : std::make_shared<https::TLSConfig>(https::TLSConfig{.MinVersion = TLS1_2_VERSION});
  // The callback owns the certificate and returns a copy at each request, so it stays usable after
  // this function has returned.
  tls->GetClientCertificate = [cert = std::move(*cert)](const https::CertificateRequestInfo&)
      -> base::Result<https::Certificate> { return cert; };
  return dial(ctx, kWord, std::move(tls), k.Endpoints);
}

// The reply's error object: error, else codeDesc with code (and message),
// else message, else the status; every text cleaned.
base::Error thalesReadErrorResponse(https::Response& res) {
  const std::string status = thalesSanitize(statusText(res));
  base::Result<json> obj = readReply(res);
  std::string error, codeDesc, message;
  int64_t code = 0;
  // Each read runs only while err is empty. If the reply could not be parsed, err is set at once
  // and obj is never dereferenced as a value.
  base::Error err = obj ? readText(*obj, "error", error) : obj.error();
  if (!err) err = readInt(*obj, "code", code);
  if (!err) err = readText(*obj, "codeDesc", codeDesc);
  if (!err) err = readText(*obj, "message", message);
  if (err) return base::Errorf("failed to read [{}] response body: {}", status, err);
  error = thalesSanitize(error);
  codeDesc = thalesSanitize(codeDesc);
  message = thalesSanitize(message);
  // For example, codeDesc "denied" with code 7 and message "no access" gives "denied (7): no
  // access", and without the message "denied (7)". A non-empty error field hides all of these.
  if (!error.empty()) return base::Error::New(error);
  if (!codeDesc.empty()) {
    if (!message.empty()) return base::Errorf("{} ({}): {}", codeDesc, code, message);
    return base::Errorf("{} ({})", codeDesc, code);
  }
  if (!message.empty()) return base::Error::New(message);
  return base::Error::New(status);
}

// The jwt of a login by client credential or by password.
base::Result<std::string> login(const ThalesCipherTrustManager& k, const base::Context& ctx,
                                Client& c) {
  jsonBody body;
  if (!k.ClientID.empty()) {
    body["grant_type"] = "client_credential";
    body["client_id"] = k.ClientID;
  } else {
    // Missing credentials are noticed here and not in checkAuth, so only after the client has been
    // dialled.
    if (k.Username.empty())
      return base::Fail(base::Error::New("thales: missing CipherTrust Manager username"));
    if (k.Password.empty())
      return base::Fail(base::Error::New("thales: missing CipherTrust Manager password"));
    body["grant_type"] = "password";
    body["username"] = k.Username;
    body["password"] = k.Password;
  }
  if (!k.Domain.empty()) body["domain"] = k.Domain;
  // In a password login both body and text hold the password. The object is wiped once it is
  // dumped; the text has to last until tokenLogin is done with the request.
  std::string text = body.dump();
  wipe(body);
  // The trailing "/" belongs to the path.
  https::Request req =
      c.NewRequest(ctx, "POST", {"api", "v1", "auth", "tokens/"}, base::AsBytes(text));
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json");
  base::Result<std::string> token =
      tokenLogin(c, req, kWord, "jwt", "thales: server response does not contain an auth token",
                 thalesReadErrorResponse);
  wipe(text);
  return token;
}

// The shared path of the crypto requests: callers give the operation's name, the body and a decode
// callback that stores the reply's fields in their own variables.
base::Error doCrypto(const base::Context& ctx, Client& c, std::string_view token,
                     std::string_view op, jsonBody body,
                     const std::function<base::Error(const json&)>& decode) {
  return bearerDo(ctx, c, {"api", "v1", "crypto", op}, token, std::move(body),
                  thalesReadErrorResponse, decode);
}

// Seal and Unseal meet this error only after logging in, through encrypt and decrypt; PrivateKey
// checks the name before it dials.
base::Error missingKeyName() {
  return base::Error::New("thales: missing CipherTrust Manager key name");
}

// What must be stored to decrypt later: GCM needs the same iv and the tag, and version tells which
// version of the key was used.
struct wrapped {
  base::Bytes ciphertext, iv, tag;
  uint32_t version = 0;
};

base::Result<wrapped> encrypt(const ThalesCipherTrustManager& k, const base::Context& ctx,
                              Client& c, std::string_view token, std::span<const uint8_t> plaintext,
                              std::span<const uint8_t> ad) {
  if (k.KeyName.empty()) return base::Fail(missingKeyName());
  jsonBody body;
  body["id"] = k.KeyName;
  // Left out when empty, and decrypt does the same; the two must agree or the tag will not verify.
  if (!ad.empty()) body["aad"] = base64(ad);
  body["plaintext"] = base64(plaintext);
  body["mode"] = "GCM";
  // In bytes, the full length of a GCM tag. decrypt sends the tag itself and no length.
  body["tag_len"] = 16;
  wrapped out;
  // Reading stops at the first field that fails, and that error fails the whole call, so a partly
  // filled result is never returned.
  base::Error err = doCrypto(ctx, c, token, "encrypt", std::move(body), [&](const json& r) {
    base::Error e = readBytes(r, "ciphertext", out.ciphertext);
    if (!e) e = readBytes(r, "iv", out.iv);
    if (!e) e = readBytes(r, "tag", out.tag);
    if (!e) e = readUint32(r, "version", out.version);
    return e;
  });
  if (err) return base::Fail(log::NewError(err, "thales: failed to encrypt plaintext: {}", err));
  return out;
}

base::Result<base::Bytes> decrypt(const ThalesCipherTrustManager& k, const base::Context& ctx,
                                  Client& c, std::string_view token,
                                  const pellmor::kms::ThalesCipherTrustCiphertext& env,
                                  std::span<const uint8_t> ad) {
  if (k.KeyName.empty()) return base::Fail(missingKeyName());
  jsonBody body;
  body["id"] = k.KeyName;
  // Names the version recorded at sealing, so a data key wrapped under an older version still
  // opens after the key has been rotated.
  body["version"] = env.version();
  if (!ad.empty()) body["aad"] = base64(ad);
  body["iv"] = base64(base::AsBytes(env.iv()));
  body["tag"] = base64(base::AsBytes(env.tag()));
  body["ciphertext"] = base64(base::AsBytes(env.datakey()));
  body["mode"] = "GCM";
  base::Bytes plain;
  base::Error err = doCrypto(ctx, c, token, "decrypt", std::move(body),
                             [&](const json& r) { return readBytes(r, "plaintext", plain); });
  if (err) {
    // The error may come after some plaintext has been stored, so the buffer is wiped on this path
    // as well.
    if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(log::NewError(err, "thales: failed to decrypt ciphertext: {}", err));
  }
  return plain;
}

}  // namespace

base::Result<base::Bytes> ThalesCipherTrustManager::Seal(const base::Context& ctx,
                                                         std::span<const uint8_t> plaintext) {
  // Dialling and login come before sealEnvelope, so its callback already has a token and makes
  // just the encryption request.
  auto c = dialClient(*this, ctx);
  if (!c) return base::Fail(c.error());
  base::Result<std::string> token = login(*this, ctx, **c);
  if (!token) return base::Fail(token.error());
  return sealEnvelope<pellmor::kms::ThalesCipherTrustCiphertext>(
      plaintext,
      [&](std::span<const uint8_t, 32> dataKey, std::span<const uint8_t> ad,
          pellmor::kms::ThalesCipherTrustCiphertext& env) -> base::Error {
        base::Result<wrapped> w = encrypt(*this, ctx, **c, *token, dataKey, ad);
        if (!w) return w.error();
        env.set_version(w->version);
        env.set_iv(std::string(w->iv.begin(), w->iv.end()));
        env.set_tag(std::string(w->tag.begin(), w->tag.end()));
        env.set_datakey(std::string(w->ciphertext.begin(), w->ciphertext.end()));
        return {};
      });
}

base::Result<base::Bytes> ThalesCipherTrustManager::Unseal(const base::Context& ctx,
                                                           std::span<const uint8_t> sealed) {
  return unsealEnvelope<pellmor::kms::ThalesCipherTrustCiphertext>(
      sealed,
      [&](const pellmor::kms::ThalesCipherTrustCiphertext& env,
          std::span<const uint8_t> ad) -> base::Result<base::Bytes> {
        // Here the client is dialled inside the callback, which takes a decoded envelope, so input
        // that cannot be decoded leads to no connection or login.
        auto c = dialClient(*this, ctx);
        if (!c) return base::Fail(c.error());
        base::Result<std::string> token = login(*this, ctx, **c);
        if (!token) return base::Fail(token.error());
        return decrypt(*this, ctx, **c, *token, env, ad);
      });
}

base::Result<mtls::PrivateKey> ThalesCipherTrustManager::PrivateKey(
    const base::Context& ctx, std::span<const uint8_t> context) {
  if (KeyName.empty()) return base::Fail(missingKeyName());
  auto c = dialClient(*this, ctx);
  if (!c)
    return base::Fail(
        base::Wrapf(c.error(), "thales: failed to generate private key: {}", c.error()));
  const auto failed = [](const base::Error& err) {
    return base::Fail(log::NewError(err, "thales: failed to generate private key: {}", err));
  };
  base::Result<std::string> token = login(*this, ctx, **c);
  if (!token) return failed(token.error());
  // ECB without padding uses no random iv, so the same key turns the fixed block into the same
  // ciphertext each time. A mode with a random iv would give a different private key on every
  // call.
  jsonBody body;
  body["id"] = KeyName;
  body["plaintext"] = base64(kThalesBlock);
  body["mode"] = "ECB";
  body["pad"] = "none";
  base::Bytes k;
  base::Error err = doCrypto(ctx, **c, *token, "encrypt", std::move(body),
                             [&](const json& r) { return readBytes(r, "ciphertext", k); });
  if (err) return failed(err);
  const size_t n = k.size();
  // Unpadded ECB output is as long as its input, so any other length is refused before a key is
  // derived from it.
  base::Result<mtls::PrivateKey> key =
      n == kThalesBlock.size()
          ? derivePrivateKey(k, kThalesLabel, context)
          : base::Fail(log::NewError("thales: invalid ciphertext length {}", n));
  // k is the secret that the private key comes from, so it is wiped whether or not the derivation
  // succeeded.
  if (n > 0) OPENSSL_cleanse(k.data(), n);
  return key;
}

}  // namespace ostrel::hsm
