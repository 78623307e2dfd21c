#include "internal/crypto/x5O9/write_certificate.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "internal/crypto/random.h"
#include "internal/crypto/x5O9/files.h"
#include "internal/crypto/x5O9/ossl_ptr.h"
#include "internal/crypto/x5O9/pem.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

constexpr size_t kSeedSize = 32;

// PrivateKeyInfo { version 0, AlgorithmIdentifier { id-ml-dsa-44 }, OCTET
// STRING { seed [0] IMPLICIT OCTET STRING (32 bytes) } }: the seed-only form
// of an ML-DSA-44 private key, 54 bytes in all.
constexpr std::array<uint8_t, 22> kSeedPKCS8Prefix = {
    0x30, 0x34, 0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86,
    0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11, 0x04, 0x22, 0x80, 0x20,
};

base::Error opensslFailure(const char* what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  base::Error err =
      reason ? base::Errorf("x5O9: {}: {}", what, reason) : base::Errorf("x5O9: {}", what);
  ERR_clear_error();
  return err;
}

base::Error addName(X509_NAME* name, int nid, const std::string& value) {
  if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return opensslFailure("invalid subject name");
  return {};
}

base::Error setTime(ASN1_TIME* field, const base::Time& t) {
  if (!ASN1_TIME_set(field, static_cast<time_t>(t.UnixSeconds())))
    return opensslFailure("invalid validity time");
  return {};
}

base::Error addAltNames(X509* x, const Template& tmpl) {
  if (tmpl.DNSNames.empty() && tmpl.IPAddresses.empty()) return {};
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(GENERAL_NAMES_new());
  for (const std::string& dns : tmpl.DNSNames) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const std::string& ip : tmpl.IPAddresses) {
    unsigned char addr[16];
    int len = 0;
    if (::inet_pton(AF_INET, ip.c_str(), addr) == 1)
      len = 4;
    else if (::inet_pton(AF_INET6, ip.c_str(), addr) == 1)
      len = 16;
    else
      return base::Errorf("x5O9: invalid IP address '{}'", ip);
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, addr, len);
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // Without a subject the names are all there is: the extension is critical.
  const bool critical = tmpl.CommonName.empty() && tmpl.Organization.empty();
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) != 1)
    return opensslFailure("cannot add subject alternative names");
  return {};
}

base::Error addExtensions(X509* x, const Template& tmpl) {
  if (tmpl.KeyUsage != 0) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    for (int i = 0; i < 9; ++i)
      if (tmpl.KeyUsage & (1u << i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
    int ok = X509_add1_ext_i2d(x, NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
    ASN1_BIT_STRING_free(bits);
    if (ok != 1) return opensslFailure("cannot add key usage");
  }
  if (!tmpl.ExtKeyUsage.empty()) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    for (x5O9::ExtKeyUsage u : tmpl.ExtKeyUsage)
      sk_ASN1_OBJECT_push(
          eku, OBJ_nid2obj(u == ExtKeyUsage::ServerAuth ? NID_server_auth : NID_client_auth));
    int ok = X509_add1_ext_i2d(x, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
    sk_ASN1_OBJECT_free(eku);  // the objects are static
    if (ok != 1) return opensslFailure("cannot add extended key usage");
  }
  if (tmpl.BasicConstraintsValid) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = tmpl.IsCA ? 0xff : 0;
    int ok = X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
    if (ok != 1) return opensslFailure("cannot add basic constraints");
  }
  return addAltNames(x, tmpl);
}

}  // namespace

base::Result<base::Bytes> CreateCertificate(Template& tmpl, EVP_PKEY* key) {
  std::array<uint8_t, 16> serial_bytes;
  if (base::Error err = ReadRandom(serial_bytes)) return base::Fail(err);
  std::unique_ptr<BIGNUM, BNFree> serial(
      BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  if (!serial) return base::Fail(opensslFailure("invalid serial number"));
  tmpl.SerialNumber.assign(static_cast<size_t>(BN_num_bytes(serial.get())), 0);
  BN_bn2bin(serial.get(), tmpl.SerialNumber.data());

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return base::Fail(opensslFailure("cannot create certificate"));
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const std::string& org : tmpl.Organization)
    if (base::Error err = addName(name, NID_organizationName, org)) return base::Fail(err);
  if (!tmpl.CommonName.empty())
    if (base::Error err = addName(name, NID_commonName, tmpl.CommonName)) return base::Fail(err);
  if (X509_set_issuer_name(x.get(), name) != 1)
    return base::Fail(opensslFailure("cannot set issuer"));
  if (base::Error err = setTime(X509_getm_notBefore(x.get()), tmpl.NotBefore))
    return base::Fail(err);
  if (base::Error err = setTime(X509_getm_notAfter(x.get()), tmpl.NotAfter))
    return base::Fail(err);
  if (X509_set_pubkey(x.get(), key) != 1) return base::Fail(opensslFailure("cannot set public key"));
  if (base::Error err = addExtensions(x.get(), tmpl)) return base::Fail(err);
  // ML-DSA and Ed25519 sign the certificate itself; other kinds a digest.
  const EVP_MD* md = nullptr;
  int nid = NID_undef;
  if (EVP_PKEY_get_default_digest_nid(key, &nid) > 0 && nid != NID_undef)
    md = EVP_get_digestbynid(nid);
  if (X509_sign(x.get(), key, md) <= 0)
    return base::Fail(opensslFailure("failed to sign certificate"));

  unsigned char* der = nullptr;
  int der_len = i2d_X509(x.get(), &der);
  if (der_len <= 0) return base::Fail(opensslFailure("cannot encode certificate"));
  base::Bytes out(der, der + der_len);
  OPENSSL_free(der);
  return out;
}

base::Error WriteCertificate(const std::string& cert_file, const std::string& key_file,
                             Template& tmpl) {
  EVPPKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-44"));
  if (!key) return opensslFailure("failed to generate ML-DSA-44 key");
  base::Result<base::Bytes> der = CreateCertificate(tmpl, key.get());
  if (!der) return der.error();
  std::string cert_pem = encodePEM("CERTIFICATE", *der);

  base::Bytes pkcs8(kSeedPKCS8Prefix.begin(), kSeedPKCS8Prefix.end());
  pkcs8.resize(kSeedPKCS8Prefix.size() + kSeedSize);
  size_t seed_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ML_DSA_SEED,
                                      pkcs8.data() + kSeedPKCS8Prefix.size(), kSeedSize,
                                      &seed_len) != 1 ||
      seed_len != kSeedSize) {
    cleanse(pkcs8);
    return opensslFailure("generated key has no seed");
  }
  std::string key_pem = encodePEM("PRIVATE KEY", pkcs8);
  cleanse(pkcs8);

  base::Error err = writeFile(cert_file, cert_pem, 0640);
  if (!err) err = writeFile(key_file, key_pem, 0600);
  cleanse(key_pem);
  return err;
}

}  // namespace ostrel::internal::crypto::x5O9
