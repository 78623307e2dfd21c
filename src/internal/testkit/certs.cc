/*
 * Makes keys and X.509 certificates in memory and hands them out as PEM, DER, TLS certificates or
 * OpenSSL objects. A CertShape goes through SelfSigned or CA::Issue into makeCert, which builds
 * and signs the certificate. Issue also records the issuers, nearest first and root last, and
 * Chain, TLS, Use and CA::Roots rely on that order.
 */
#include "internal/testkit/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ostrel::internal::testkit {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("testkit: " + what);
}

// Takes over bio and frees it. The text is copied first because data points into the BIO's own
// memory.
std::string readBIO(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context supplies the two certificates from which "hash" and "keyid:always" are worked
// out. X509_add_ext stores a copy, so ext is freed here.
void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension " + value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// With der null, the i2d function allocates the buffer itself, and it must be released with
// OPENSSL_free.
template <class T>
base::Bytes derOf(int (*i2d)(const T*, unsigned char**), const T* v) {
  unsigned char* der = nullptr;
  int n = i2d(v, &der);
  check(n > 0, "DER encoding");
  base::Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Ed25519 and ML-DSA sign without a separate digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
  return EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "RSA") ? EVP_sha256() : nullptr;
}

// Makes a certificate of the given shape for key, signed by issuer_key under
// issuer (itself when null).
CertPtr makeCert(const CertShape& shape, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  if (shape.Serial != 0) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), shape.Serial);
  } else {
    uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "random");
    // The shift clears the top bit, so the serial fits in 63 bits, and the low bit keeps it from
    // being zero: a draw of 0 becomes 1.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), (serial >> 1) | 1);
  }
  // Both are offsets in seconds from now; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), shape.Valid.NotBefore.count());
  X509_gmtime_adj(X509_getm_notAfter(x), shape.Valid.NotAfter.count());
  // The key must be in place before the extensions, since the subject key identifier is a hash of
  // it.
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(shape.CommonName.c_str()), -1,
                             -1, 0);
  // The name is copied, so a self-signed certificate needs its subject filled in by this point.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (shape.CA) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  }
  // Indexed by the number of the Usage value, so the entries must keep the enum's order.
  static const char* usages[] = {"", "serverAuth", "clientAuth", "serverAuth,clientAuth"};
  if (shape.Usage != Usage::None)
    addExt(x, signer, NID_ext_key_usage, usages[static_cast<int>(shape.Usage)]);
  // Joins all names into one extension: DNS names a and b give "DNS:a,DNS:b". Testing sans rather
  // than the index also puts a comma between the last DNS name and the first IP.
  std::string sans;
  for (const auto& d : shape.DNSNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : shape.IPs) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  if (!sans.empty()) addExt(x, signer, NID_subject_alt_name, sans);
  addExt(x, signer, NID_subject_key_identifier, "hash");
  // The keyid is read from the issuer's subject key identifier, and "always" makes a missing one
  // an error. That is why the line above runs for every certificate.
  if (issuer) addExt(x, signer, NID_authority_key_identifier, "keyid:always");
  EVP_PKEY* sk = issuer_key ? issuer_key : key;
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(x, sk, digestFor(sk)) > 0, "sign");
  return cert;
}

}  // namespace

KeyPtr NewKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::EC:
      k = EVP_EC_gen("P-256");
      break;
    case KeyKind::RSA:
      k = EVP_RSA_gen(2048);
      break;
    case KeyKind::Ed25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyKind::MLDSA44:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-44");
      break;
  }
  // An algorithm that the linked OpenSSL does not provide also ends here, with k still null.
  check(k != nullptr, "key generation");
  return KeyPtr(k, EVP_PKEY_free);
}

KeyPtr KeyFromParams(const char* type, const std::function<void(OSSL_PARAM_BLD*)>& fill) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Big numbers are pushed by pointer and read only in OSSL_PARAM_BLD_to_param, after fill has
  // returned, so they must outlive fill.
  fill(bld);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return KeyPtr(key, EVP_PKEY_free);
}

CertShape LoopbackServer(Validity v) {
  CertShape s;
  s.CommonName = "localhost";
  s.DNSNames = {"localhost"};
  s.IPs = {"127.0.0.1", "::1"};
  s.Valid = v;
  s.Usage = Usage::Server;
  return s;
}

// Leaf first and root included, unlike TLS and Use, which leave the root out.
std::vector<CertPtr> Cert::Chain() const {
  std::vector<CertPtr> c{X509};
  c.insert(c.end(), Issuers.begin(), Issuers.end());
  return c;
}

std::string PEM(const std::vector<CertPtr>& certs) {
  BIO* bio = BIO_new(BIO_s_mem());
  for (const auto& c : certs) PEM_write_bio_X509(bio, c.get());
  return readBIO(bio);
}

std::string Cert::CertPEM() const { return PEM({X509}); }

std::string Cert::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return readBIO(bio);
}

base::Bytes Cert::DER() const { return derOf(i2d_X509, X509.get()); }

base::Bytes Cert::PublicKeyDER() const { return derOf(i2d_PUBKEY, Key.get()); }

crypto::x5O9::TLSCertificate Cert::TLS() const {
  crypto::x5O9::TLSCertificate c;
  c.Certificate.push_back(DER());
  // Stops before the last issuer, the root, which the peer must already hold. A leaf under an
  // intermediate has two issuers and sends itself and the intermediate; one issued by the root
  // sends only itself. Writing i + 1 keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < Issuers.size(); ++i)
    c.Certificate.push_back(derOf(i2d_X509, Issuers[i].get()));
  c.PrivateKey = Key;
  c.Leaf = X509;
  return c;
}

void Cert::Use(SSL_CTX* ctx) const {
  // The certificate goes first: the key is checked against it, and the chain certificates are
  // attached to it. The context takes its own references, so it may outlive this Cert.
  check(SSL_CTX_use_certificate(ctx, X509.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(ctx, Key.get()) == 1, "use key");
  for (size_t i = 0; i + 1 < Issuers.size(); ++i)
    check(SSL_CTX_add1_chain_cert(ctx, Issuers[i].get()) == 1, "chain");
}

// Trusts this very certificate, even when another one issued it; CA::Roots goes up to the root
// instead.
std::shared_ptr<X509_STORE> Cert::Roots() const {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), X509.get());
  return store;
}

Cert SelfSigned(const KeyPtr& key, const CertShape& shape) {
  return Cert{key, makeCert(shape, key.get(), nullptr, nullptr), {}};
}

Cert SelfSigned(const CertShape& shape, KeyKind kind) { return SelfSigned(NewKey(kind), shape); }

testkit::Cert APIKeyCert(const mtls::PrivateKey& key) {
  EVP_PKEY* k = key.Private();
  // The KeyPtr below will release one reference, so it gets one of its own and key stays usable.
  EVP_PKEY_up_ref(k);
  CertShape shape;
  shape.CommonName = key.Identity().String();
  shape.Usage = Usage::Client;
  return SelfSigned(KeyPtr(k, EVP_PKEY_free), shape);
}

APIKey NewAPIKey() {
  auto key = mtls::GenerateKey();
  check(key.has_value(), "API key");
  // The certificate has to be made before key is moved from.
  testkit::Cert cert = APIKeyCert(*key);
  return APIKey{std::move(*key), std::move(cert)};
}

CA::CA(std::string name, KeyKind kind) {
  CertShape shape;
  shape.CommonName = std::move(name);
  shape.CA = true;
  shape.Valid.NotAfter = std::chrono::hours(24 * 30);
  self_ = SelfSigned(shape, kind);
}

CA CA::Intermediate(std::string name, KeyKind kind) const {
  CertShape shape;
  shape.CommonName = std::move(name);
  shape.CA = true;
  return CA(Issue(shape, nullptr, kind));
}

// A given key is used as it is and kind is then ignored; a null key means a new one of that kind.
Cert CA::Issue(const CertShape& shape, KeyPtr key, KeyKind kind) const {
  if (!key) key = NewKey(kind);
  Cert c{key, makeCert(shape, key.get(), self_.X509.get(), self_.Key.get()), {self_.X509}};
  // Appending this CA's own issuers keeps the root last: under an intermediate the list is
  // intermediate, root.
  c.Issuers.insert(c.Issuers.end(), self_.Issuers.begin(), self_.Issuers.end());
  return c;
}

Cert CA::Server(std::vector<std::string> dns, std::vector<std::string> ips, Validity v) const {
  CertShape shape;
  shape.CommonName = !dns.empty() ? dns.front() : !ips.empty() ? ips.front() : "server";
  shape.DNSNames = std::move(dns);
  shape.IPs = std::move(ips);
  shape.Valid = v;
  shape.Usage = Usage::Server;
  return Issue(shape);
}

Cert CA::LoopbackServer(Validity v) const { return Issue(testkit::LoopbackServer(v)); }

Cert CA::Client(std::string common_name, KeyKind kind, Validity v) const {
  CertShape shape;
  shape.CommonName = std::move(common_name);
  shape.Valid = v;
  shape.Usage = Usage::Client;
  return Issue(shape, nullptr, kind);
}

std::shared_ptr<X509_STORE> CA::Roots() const {
  // A CA without issuers is itself the root. For an intermediate the store holds only the root, so
  // a peer must be sent the intermediate to verify a leaf.
  const CertPtr& root = self_.Issuers.empty() ? self_.X509 : self_.Issuers.back();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.get());
  return store;
}

}  // namespace ostrel::internal::testkit
