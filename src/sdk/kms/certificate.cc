/*
 * Builds a self-signed X.509 client certificate for a private key. GenerateCertificate fills in
 * serial number, names, validity, public key and extensions, signs the result, encodes it to DER
 * and parses those bytes back for the Leaf field. The signature covers the other fields, so
 * signing has to stay last. Smart pointers own the OpenSSL objects during the build, and a failing
 * step returns an error with the library's reason if there is one.
 */
#include "sdk/kms/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/time.h"

namespace ostrel::sdk::kms {
namespace {

constexpr int64_t kValidity = 90 * 24 * 3600;  // 7,776,000 seconds
constexpr size_t kSerialBytes = 20;

// The free function is a template argument, so the deleter has no state and the pointer types
// below need no deleter object passed in.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using BNPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using IntPtr = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER_free>>;

base::Error x509Error(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // leftover reason.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return base::Errorf("x509: {}", what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("x509: {}: {}", what, buf);
}

// The digest X509_sign needs for the key's type; nullptr for schemes that
// sign the message itself.
const EVP_MD* digestFor(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC")) {
    // The digest grows with the curve: 256 bits take SHA-256, 384 SHA-384 and 521 SHA-512. The
    // limits are exclusive, so P-384 does not reach SHA-512.
    int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
    return EVP_sha256();
  }
  if (EVP_PKEY_is_a(key, "RSA")) return EVP_sha256();
  return nullptr;  // ML-DSA, Ed25519
}

base::Error addExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return x509Error("building extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so ext is freed here whether or not
  // the call succeeded.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? base::Error{} : x509Error("adding extension");
}

}  // namespace

base::Result<Certificate> GenerateCertificate(const mtls::PrivateKey& key) {
  EVP_PKEY* priv = key.Private();
  if (priv == nullptr) return base::Fail(base::Error::New("x509: no private key"));
  mtls::PKeyPtr pub = key.Public();
  if (!pub) return base::Fail(x509Error("public key"));

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return base::Fail(x509Error("new"));

  // Positive and at most 20 bytes: the top bit stays clear.
  unsigned char serial[kSerialBytes];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(x509Error("serial number"));
  // With the top bit set, DER would put a zero byte in front and the number would take 21 bytes. A
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[kSerialBytes - 1] |= 1;  // never zero
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  IntPtr sn(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!sn || X509_set_serialNumber(x.get(), sn.get()) != 1)
    return base::Fail(x509Error("serial number"));

  NamePtr name(X509_NAME_new());
  std::string cn = key.Identity().String();
  if (!name) return base::Fail(x509Error("subject"));
  // An empty identity adds no common name and leaves the subject empty.
  if (!cn.empty() && X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                                reinterpret_cast<const unsigned char*>(cn.data()),
                                                static_cast<int>(cn.size()), -1, 0) != 1)
    return base::Fail(x509Error("subject"));
  // Subject and issuer are the same name, as a self-signed certificate needs. Both calls copy it,
  // so name keeps its own object to free.
  if (X509_set_subject_name(x.get(), name.get()) != 1 ||
      X509_set_issuer_name(x.get(), name.get()) != 1)
    return base::Fail(x509Error("subject"));

  int64_t notBefore = base::Time::Now().UnixSeconds();
  int64_t notAfter = base::Time::Now().UnixSeconds() + kValidity;
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(notAfter)))
    return base::Fail(x509Error("validity"));
  if (X509_set_pubkey(x.get(), pub.get()) != 1) return base::Fail(x509Error("public key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "clientAuth"},
                            {NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (base::Error err = addExtension(x.get(), &ctx, nid, value)) return base::Fail(err);
  }
  // X509_sign returns the signature's size, so zero or less means failure. A change to a signed
  // field after this line would make the signature invalid.
  if (X509_sign(x.get(), priv, digestFor(priv)) <= 0) return base::Fail(x509Error("signing"));

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it is freed below once its bytes
  // are in Chain.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return base::Fail(x509Error("encoding"));
  Certificate cert;
  cert.Chain.emplace_back(der, der + n);
  OPENSSL_free(der);

  // d2i_X509 moves the pointer it is given, so it gets a separate variable.
  const unsigned char* p = cert.Chain.front().data();
  X509* leaf = d2i_X509(nullptr, &p, n);
  if (leaf == nullptr) return base::Fail(x509Error("parsing"));
  cert.Leaf.reset(leaf, X509_free);
  // key keeps its own reference to priv; without another one, the certificate's deleter would
  // release a reference it does not own.
  EVP_PKEY_up_ref(priv);
  cert.PrivateKey.reset(priv, EVP_PKEY_free);
  return cert;
}

}  // namespace ostrel::sdk::kms
