// Test TLS material: keys, a test CA, server, client and API-key
// certificates with chosen names and validity, chains in chosen order, in
// memory or as files. For tests and benchmarks only. Failures throw
// std::runtime_error, which a test reports as its own failure.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "internal/crypto/x5O9/certificate.h"
#include "mtls/private_key.h"

namespace ostrel::internal::testkit {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

enum class KeyKind { EC, RSA, Ed25519, MLDSA44 };

// A fresh key: P-256, RSA-2048, Ed25519 or ML-DSA-44.
KeyPtr NewKey(KeyKind kind = KeyKind::EC);

// A key object of type ("RSA", "EC") from the parameters that fill pushes,
// made without OpenSSL's checks: keys no generator makes. Values pushed
// must live until this returns. Null when OpenSSL refuses them.
KeyPtr KeyFromParams(const char* type, const std::function<void(OSSL_PARAM_BLD*)>& fill);

// When a certificate is valid, as offsets from the time it is made.
struct Validity {
  std::chrono::seconds NotBefore{-3600};
  std::chrono::seconds NotAfter{86400};

  static Validity Current() { return {}; }
  static Validity Expired() { return {std::chrono::seconds(-7200), std::chrono::seconds(-3600)}; }
  static Validity NotYetValid() {
    return {std::chrono::seconds(3600), std::chrono::seconds(7200)};
  }
};

enum class Usage {
  None,    // no extended key usage
  Server,  // serverAuth
  Client,  // clientAuth
  Both,
};

// What a certificate says. Names and addresses go into the subject
// alternative names; a CA gets basic constraints CA:TRUE and keyCertSign. A
// leaf has no key usage, so that a self-signed one can be its own root.
struct CertShape {
  std::string CommonName = "ostrel test";
  std::vector<std::string> DNSNames{};
  std::vector<std::string> IPs{};  // text form: "127.0.0.1", "::1"
  Validity Valid{};
  bool CA = false;
  testkit::Usage Usage = Usage::None;
  long Serial = 0;  // 0: a random one
};

// The names a loopback server answers to.
CertShape LoopbackServer(Validity v = Validity::Current());

// A key with its certificate and the certificates above it (the issuer
// first, the root last; empty for a self-signed one). Copies share the key
// and certificates, which are never modified.
struct Cert {
  KeyPtr Key{};
  CertPtr X509{};
  std::vector<CertPtr> Issuers{};

  // The leaf, then its issuers up to the root.
  std::vector<CertPtr> Chain() const;
  std::string CertPEM() const;
  std::string KeyPEM() const;  // PKCS #8
  base::Bytes DER() const;
  base::Bytes PublicKeyDER() const;  // SubjectPublicKeyInfo
  // The leaf and the issuers below the root, as servers present them.
  crypto::x5O9::TLSCertificate TLS() const;
  // Presents this certificate (with its intermediates) on ctx.
  void Use(SSL_CTX* ctx) const;
  // A trust store holding this certificate alone.
  std::shared_ptr<X509_STORE> Roots() const;
};

// The PEM blocks of certs in the order given.
std::string PEM(const std::vector<CertPtr>& certs);

// Signs shape with key as its own issuer.
Cert SelfSigned(const KeyPtr& key, const CertShape& shape);
Cert SelfSigned(const CertShape& shape, KeyKind kind = KeyKind::EC);

// An ML-DSA-44 API key and a self-signed client certificate for it, whose
// common name is the key's identity, as a client presents it.
struct APIKey {
  mtls::PrivateKey Key;
  testkit::Cert Cert;
};
APIKey NewAPIKey();
testkit::Cert APIKeyCert(const mtls::PrivateKey& key);

// A certificate authority. Thread-safe (issuing only reads the CA).
class CA {
 public:
  explicit CA(std::string name = "ostrel test CA", KeyKind kind = KeyKind::EC);

  // A CA below this one.
  CA Intermediate(std::string name, KeyKind kind = KeyKind::EC) const;
  // Signs shape for key (a new key of kind when null).
  Cert Issue(const CertShape& shape, KeyPtr key = nullptr, KeyKind kind = KeyKind::EC) const;
  // A server certificate for the names and addresses.
  Cert Server(std::vector<std::string> dns, std::vector<std::string> ips,
              Validity v = Validity::Current()) const;
  // A server certificate for localhost, 127.0.0.1 and ::1.
  Cert LoopbackServer(Validity v = Validity::Current()) const;
  Cert Client(std::string common_name, KeyKind kind = KeyKind::EC,
              Validity v = Validity::Current()) const;

  // The CA's own certificate and key.
  const testkit::Cert& Self() const { return self_; }
  std::string PEM() const { return self_.CertPEM(); }
  std::shared_ptr<X509_STORE> Roots() const;

 private:
  explicit CA(testkit::Cert self) : self_(std::move(self)) {}
  testkit::Cert self_;
};

}  // namespace ostrel::internal::testkit
