/*
 * Makes the in-memory certificates by which nodes identify themselves. generateCertificate fills a
 * template, has it signed with the node's key and parses the result back for the leaf;
 * Certificates runs it over a list and gives up at the first failure.
 */
#include "internal/cluster/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/time.h"
#include "internal/crypto/x5O9/write_certificate.h"

namespace ostrel::internal::cluster {

namespace x5O9 = crypto::x5O9;

base::Result<x5O9::TLSCertificate> generateCertificate(const mtls::PrivateKey& key) {
  EVP_PKEY* pkey = key.Private();
  if (pkey == nullptr) return base::Fail(base::Errorf("cluster: node key is empty"));
  x5O9::Template tmpl;
  tmpl.CommonName = key.Identity().String();
  tmpl.NotBefore = base::Time::Now();
  // 43800 hours are 1825 days, or five years of 365 days.
  tmpl.NotAfter = tmpl.NotBefore.Add(std::chrono::hours(43800));
  tmpl.KeyUsage = x5O9::KeyUsageDigitalSignature;
  tmpl.ExtKeyUsage = {x5O9::ExtKeyUsage::ClientAuth, x5O9::ExtKeyUsage::ServerAuth};
  tmpl.BasicConstraintsValid = true;
  tmpl.IsCA = false;
  base::Result<base::Bytes> der = x5O9::CreateCertificate(tmpl, pkey);
  if (!der) return base::Fail(der.error());

  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der->data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (leaf == nullptr) return base::Fail(base::Errorf("cluster: cannot parse node certificate"));
  // The certificate frees its own reference later. It is taken after the last early return, so a
  // failure cannot leak it.
  EVP_PKEY_up_ref(pkey);
  x5O9::TLSCertificate cert;
  cert.Certificate.push_back(std::move(*der));
  cert.PrivateKey = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
  cert.Leaf = std::shared_ptr<X509>(leaf, X509_free);
  return cert;
}

base::Result<std::map<std::string, x5O9::TLSCertificate>> Certificates(
    std::span<const mtls::PrivateKey> keys) {
  std::map<std::string, x5O9::TLSCertificate> certs;
  for (const mtls::PrivateKey& key : keys) {
    auto cert = generateCertificate(key);
    if (!cert) return base::Fail(cert.error());
    // A repeated key replaces its earlier entry.
    certs[key.Identity().String()] = std::move(*cert);
  }
  return certs;
}

}  // namespace ostrel::internal::cluster
