/*
 * Turns PEM files or DER blocks into a TLSCertificate and hands it to OpenSSL. ReadCertificate
 * collects the certificate blocks, finds the key block, decrypts it if needed and ends in
 * X509KeyPair, which parses everything and matches the key against the leaf. Both forms of Use go
 * through useWith, which parses the rest of the chain again from the stored DER. The key's text
 * and DER are held in a Wiped during the read, so that early returns wipe them too.
 */
#include "internal/crypto/x5O9/certificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "internal/crypto/x5O9/files.h"
#include "internal/crypto/x5O9/legacy_pem.h"
#include "internal/crypto/x5O9/ossl_ptr.h"
#include "internal/crypto/x5O9/pem.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

base::Error noCertificate() {
  return base::Error::New("mtls: certificate: no PEM-encoded certificate found");
}
base::Error noPrivateKey() {
  return base::Error::New("mtls: invalid private key: no PEM-encoded private key found");
}

// The reason of the latest OpenSSL failure, or fallback; clears the queue.
std::string opensslReason(const char* fallback) {
  // Must be read before the queue is cleared. A code without a known text gives a null reason,
  // which also ends in the fallback.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : fallback;
  ERR_clear_error();
  return text;
}

base::Result<X509Ptr> parseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Leftover bytes are refused as well. d2i_X509 has then succeeded and queued no reason of its
  // own, which is what the fallback text is for.
  if (!cert || p != der.data() + der.size()) {
    return base::Fail(
        base::Errorf("tls: failed to parse certificate: {}", opensslReason("trailing data")));
  }
  return cert;
}

// Holds key material read from a file and wipes it when done.
struct Wiped {
  std::string text;
  base::Bytes der;
  ~Wiped() {
    cleanse(text);
    cleanse(der);
  }
};

// The leaf, key and chain of c handed to use, a context's or a connection's
// form of the same OpenSSL call.
template <class Use>
base::Error useWith(const TLSCertificate& c, const Use& use) {
  if (!c.Leaf || !c.PrivateKey) return base::Error::New("tls: certificate has no leaf or key");
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Starts at 1 because the leaf is passed separately; a single certificate gives an empty chain.
  for (size_t i = 1; i < c.Certificate.size(); ++i) {
    auto cert = parseCertificate(c.Certificate[i]);
    if (!cert) {
      sk_X509_pop_free(chain, X509_free);
      return cert.error();
    }
    // The stack takes over the reference, and sk_X509_pop_free releases it on either way out.
    sk_X509_push(chain, cert->release());
  }
  int ok = use(c.Leaf.get(), c.PrivateKey.get(), chain);
  // OpenSSL takes references of its own to the chain, so this one is freed whether or not the call
  // succeeded.
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) return base::Errorf("tls: cannot use certificate: {}", opensslReason("unknown"));
  return {};
}

}  // namespace

base::Error TLSCertificate::Use(SSL_CTX* ctx) const {
  return useWith(*this, [ctx](X509* leaf, EVP_PKEY* key, STACK_OF(X509) * chain) {
    // With 0 as the last argument the call would fail where a certificate or key of that type is
    // already set.
    return SSL_CTX_use_cert_and_key(ctx, leaf, key, chain, 1);
  });
}

base::Error TLSCertificate::Use(SSL* ssl) const {
  return useWith(*this, [ssl](X509* leaf, EVP_PKEY* key, STACK_OF(X509) * chain) {
    return SSL_use_cert_and_key(ssl, leaf, key, chain, 1);
  });
}

base::Result<TLSCertificate> X509KeyPair(const std::vector<base::Bytes>& certs,
                                         std::span<const uint8_t> key_der) {
  if (certs.empty()) return base::Fail(base::Error::New("tls: no certificate in input"));
  auto leaf = parseCertificate(certs.front());
  if (!leaf) return base::Fail(leaf.error());
  for (size_t i = 1; i < certs.size(); ++i) {
    // Parsed only to reject a bad chain now instead of at the first Use; the results are dropped.
    if (auto c = parseCertificate(certs[i]); !c) return base::Fail(c.error());
  }

  // PKCS #8, PKCS #1 RSA or SEC 1 EC, whatever the block was called.
  const unsigned char* p = key_der.data();
  EVPPKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
  if (!key) {
    ERR_clear_error();
    return base::Fail(base::Error::New("tls: failed to parse private key"));
  }
  if (X509_check_private_key(leaf->get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error::New("tls: private key does not match public key"));
  }
  TLSCertificate out;
  out.Certificate = certs;
  // The shared pointer takes over the only reference and frees it with OpenSSL's own function once
  // the last copy is gone.
  out.PrivateKey = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  out.Leaf = std::shared_ptr<X509>(leaf->release(), X509_free);
  return out;
}

base::Result<TLSCertificate> ReadCertificate(const std::string& cert_file,
                                             const std::string& key_file,
                                             const std::string& password) {
  auto cert_text = readFile(cert_file);
  if (!cert_text) return base::Fail(cert_text.error());
  std::string_view rest = trimSpace(*cert_text);
  if (rest.empty()) return base::Fail(noCertificate());
  std::vector<base::Bytes> certs;
  while (!rest.empty()) {
    auto block = decodePEM(rest, rest, /*skip_text=*/false);
    if (!block) return base::Fail(noCertificate());
    if (block->Type != "CERTIFICATE") {
      return base::Fail(
          base::Errorf("mtls: certificate: certificate contains PEM block '{}'", block->Type));
    }
    certs.push_back(std::move(block->Bytes));
    // Trimmed so that a final newline ends the loop; left in place, it would be decoded as one
    // more block and fail.
    rest = trimSpace(rest);
  }

  // Declared outside the inner scope because rest is a view into key.text while the blocks are
  // searched.
  Wiped key;
  {
    auto key_text = readFile(key_file);
    if (!key_text) return base::Fail(key_text.error());
    key.text = std::move(*key_text);
  }
  rest = trimSpace(key.text);
  std::optional<PEMBlock> block;
  // The first block that is not a certificate is taken as the key, whatever its type; blocks after
  // it are not looked at.
  for (;;) {
    block = decodePEM(rest, rest, /*skip_text=*/false);
    if (!block) return base::Fail(noPrivateKey());
    if (block->Type != "CERTIFICATE") break;
    rest = trimSpace(rest);
  }
  // Moved before the checks below, so that their returns wipe it too.
  key.der = std::move(block->Bytes);
  // The suffix has a leading space: "RSA PRIVATE KEY" and "EC PRIVATE KEY" pass, "PUBLIC KEY" does
  // not.
  if (block->Type != "PRIVATE KEY" && !block->Type.ends_with(" PRIVATE KEY")) {
    return base::Fail(base::Errorf("mtls: invalid private key: private key contains PEM block '{}'",
                                   block->Type));
  }
  if (block->Header("DEK-Info")) {
    if (password.empty())
      return base::Fail(base::Error::New("mtls: private key is encrypted: password required"));
    // The bytes are lent to the block for decryption and moved back before the result is checked,
    // so a failed decryption also leaves them where they get wiped.
    block->Bytes = std::move(key.der);
    auto plain = decryptPEMBlock(*block, password);
    key.der = std::move(block->Bytes);
    if (!plain) return base::Fail(plain.error());
    // Wiped before the assignment, which may release the old buffer as it is.
    cleanse(key.der);
    key.der = std::move(*plain);
  }
  return X509KeyPair(certs, key.der);
}

}  // namespace ostrel::internal::crypto::x5O9
