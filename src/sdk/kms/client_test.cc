/*
 * Checks which client configurations are accepted, how endpoint strings are cleaned up, and what
 * kind of certificate an API key turns into. No test issues a request: where a transport is
 * needed, a stub that fails on use is enough. The certificates are taken apart mainly with
 * OpenSSL's own X509 functions, so the expectations do not lean on the code that built them. The
 * tests share a single generated key and depend on nothing else in common, so they can run in any
 * order.
 */
#include "sdk/kms/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/time.h"
#include "mtls/identity.h"
#include "sdk/kms/certificate.h"

namespace ostrel::sdk::kms {
namespace {

using ::testing::ElementsAre;

// Performs no exchange; NewClient only needs one to hold.
class NoTransport final : public Transport {
 public:
  base::Result<Response> RoundTrip(internal::https::Request&) override {
    return base::Fail(base::Error::New("no transport"));
  }
};

// The function-local static generates the key on the first call; each call then returns a copy of
// that same key.
mtls::PrivateKey apiKey() {
  static const mtls::PrivateKey key = mtls::GenerateKey().value();
  return key;
}

TEST(NewClient, ConfigChecks) {
  auto transport = std::make_shared<NoTransport>();
  // Set but left at its defaults: with a custom Transport, the mere presence of a TLS config is
  // the conflict, whatever it contains.
  auto empty = std::make_shared<const TLSConfig>();
  auto roots = std::make_shared<TLSConfig>();
  roots->MinVersion = TLS1_3_VERSION;
  Certificate cert = GenerateCertificate(apiKey()).value();
  auto withCerts = std::make_shared<TLSConfig>();
  withCerts->Certificates = {cert};
  auto withCallback = std::make_shared<TLSConfig>();
  withCallback->GetClientCertificate =
      [cert](const internal::https::CertificateRequestInfo&) -> base::Result<Certificate> {
    return cert;
  };
  // Starts as a copy of withCerts and gains the callback, so both certificate sources are set. The
  // table expects the error to name 'TLS.Certificates', which fixes which of the two is reported
  // first.
  auto withBoth = std::make_shared<TLSConfig>(*withCerts);
  withBoth->GetClientCertificate = withCallback->GetClientCertificate;

  const std::string noAuth =
      "kms: invalid config: no API key, TLS client certificate or custom Transport provided";
  const std::string custom =
      "kms: invalid config: cannot use custom Transport with APIKey or TLS config";
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // empty: valid
  };
  // Designated initialisers must follow the order in which Config declares its fields, and omitted
  // fields keep their defaults. The two rows with roots belong together: TLS settings without a
  // certificate do not count as authentication, but may accompany a key.
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, noAuth},
           {"roots only", {.TLS = roots}, noAuth},
           {"transport and key", {.APIKey = apiKey(), .Transport = transport}, custom},
           {"transport and empty TLS", {.TLS = empty, .Transport = transport}, custom},
           {"key and certificates",
            {.APIKey = apiKey(), .TLS = withCerts},
            "kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"},
           {"key and both",
            {.APIKey = apiKey(), .TLS = withBoth},
            "kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"},
           {"key and callback",
            {.APIKey = apiKey(), .TLS = withCallback},
            "kms: invalid config: 'APIKey' and 'TLS.GetClientCertificate' are present"},
           {"transport alone", {.Transport = transport}, ""},
           {"key alone", {.APIKey = apiKey()}, ""},
           {"key and roots", {.APIKey = apiKey(), .TLS = roots}, ""},
           {"certificates", {.TLS = withCerts}, ""},
           {"callback", {.TLS = withCallback}, ""},
       }) {
    base::Result<std::unique_ptr<Client>> client = NewClient(c.cfg);
    if (c.want.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.want) << c.name;
    }
  }
  // The caller's settings are left alone.
  EXPECT_FALSE(roots->GetClientCertificate);
  // The same roots object went through a successful NewClient call with a key, so a certificate
  // callback installed in it rather than in a copy would show up here.
  EXPECT_EQ(roots->MinVersion, TLS1_3_VERSION);
}

TEST(NewClient, NormalisesEndpoints) {
  auto transport = std::make_shared<NoTransport>();
  auto hosts = [&](std::vector<std::string> endpoints) {
    return NewClient({.Endpoints = std::move(endpoints), .Transport = transport}).value()->Hosts();
  };
  // An empty list falls back to the local default, whereas an empty string inside a list, as in
  // the next check, stays an empty host.
  EXPECT_THAT(hosts({}), ElementsAre("127.0.0.1:7373"));
  EXPECT_THAT(hosts({"  https://a:1 \t", "http://b:2", "http://https://c:3", "",
                     "https://http://d:4", "a:1", "\n[::1]:7373"}),
              ElementsAre("a:1", "b:2", "c:3", "", "http://d:4", "a:1", "[::1]:7373"));
  EXPECT_EQ(normalizeEndpoint(" HTTP://x:1"), "HTTP://x:1");  // the prefixes are exact
}

TEST(NewClient, HTTPSURL) {
  EXPECT_EQ(httpsURL("h:1"), "https://h:1");
  EXPECT_EQ(httpsURL("http://h:1"), "https://h:1");
  EXPECT_EQ(httpsURL("https://h:1"), "https://h:1");
  EXPECT_EQ(httpsURL("http://https://h:1"), "https://h:1");
}

// timegm reads the broken-down time as UTC; mktime would apply the local time zone and shift the
// result.
int64_t unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(GenerateCertificate, APIKeyCertificate) {
  mtls::PrivateKey key = apiKey();
  // The clock is read on both sides of the call, so the check on notBefore holds even if a second
  // boundary passes during generation.
  int64_t before = base::Time::Now().UnixSeconds();
  base::Result<Certificate> cert = GenerateCertificate(key);
  int64_t after = base::Time::Now().UnixSeconds();
  ASSERT_TRUE(cert) << cert.error().Message();
  ASSERT_EQ(cert->Chain.size(), 1u);
  X509* leaf = cert->Leaf.get();
  ASSERT_NE(leaf, nullptr);
  // Compares pointers: the certificate must carry the very same key object, not just an equal one.
  EXPECT_EQ(cert->PrivateKey.get(), key.Private());

  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  EXPECT_EQ(base::Bytes(der, der + n), cert->Chain[0]);
  OPENSSL_free(der);

  // Subject: the identity as common name, nothing else; self-issued.
  const X509_NAME* subject = X509_get_subject_name(leaf);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[128];
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn), 0);
  EXPECT_EQ(std::string(cn), key.Identity().MarshalText());
  EXPECT_EQ(std::string(cn).size(), 46u);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(leaf)), 0);
  // A negative index means that the extension was not found.
  EXPECT_LT(X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1), 0);
  EXPECT_EQ(mtls::PeerIdentity(leaf).value(), key.Identity());

  // Valid from now for 90 days.
  int64_t notBefore = unixTime(X509_get0_notBefore(leaf));
  int64_t notAfter = unixTime(X509_get0_notAfter(leaf));
  EXPECT_GE(notBefore, before);
  EXPECT_LE(notBefore, after);
  // 90 * 86400 = 7776000 seconds, with one second of tolerance.
  EXPECT_GE(notAfter - notBefore, 7776000);
  EXPECT_LE(notAfter - notBefore, 7776001);

  // Digital signature and client authentication only; not a CA.
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  // OpenSSL reports all bits set when a usage extension is absent, so equality also proves that
  // the extension exists.
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_TRUE(X509_get_extension_flags(leaf) & EXFLAG_BCONS);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  int bc = X509_get_ext_by_NID(leaf, NID_basic_constraints, -1);
  ASSERT_GE(bc, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(leaf, bc)), 1);

  // A positive serial number of at most 20 bytes.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf);
  // Given null, ASN1_INTEGER_to_BN allocates a new number that the test must free; serial itself
  // still belongs to the leaf.
  BIGNUM* sn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(sn));
  EXPECT_FALSE(BN_is_zero(sn));
  EXPECT_LE(BN_num_bytes(sn), 20);
  BN_free(sn);
  // A second certificate for the same key must get another serial number, so the serial cannot
  // depend on the key alone.
  Certificate other = GenerateCertificate(key).value();
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(other.Leaf.get())), 0);

  // Signed with ML-DSA-44 by the key itself.
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_ML_DSA_44);
  // Only 1 means a good signature; a negative result is an error and would pass a plain truth
  // test.
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(leaf)), 1);
}

TEST(GenerateCertificate, OtherKeyTypes) {
  struct Case {
    const char* name;
    EVP_PKEY* pkey;
    int signatureNID;
  };
  for (Case c : {Case{"P-256", EVP_EC_gen("P-256"), NID_ecdsa_with_SHA256},
                 Case{"P-384", EVP_EC_gen("P-384"), NID_ecdsa_with_SHA384},
                 Case{"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), NID_ED25519}}) {
    base::Result<mtls::PrivateKey> key = mtls::NewPrivateKey(c.pkey);
    // Gives up the test's own reference before signing, so the PrivateKey must hold one of its
    // own.
    EVP_PKEY_free(c.pkey);
    ASSERT_TRUE(key) << c.name;
    base::Result<Certificate> cert = GenerateCertificate(*key);
    ASSERT_TRUE(cert) << c.name << ": " << cert.error().Message();
    EXPECT_EQ(X509_get_signature_nid(cert->Leaf.get()), c.signatureNID) << c.name;
    EXPECT_EQ(X509_verify(cert->Leaf.get(), X509_get0_pubkey(cert->Leaf.get())), 1) << c.name;
  }
  // A default-constructed key holds no key material and must produce an error.
  base::Result<Certificate> none = GenerateCertificate(mtls::PrivateKey{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "x509: no private key");
}

}  // namespace
}  // namespace ostrel::sdk::kms
