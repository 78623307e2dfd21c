// TLS certificates read from PEM certificate and private-key files.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::internal::crypto::x5O9 {

// A certificate chain with its private key. Copies share the key and the
// parsed leaf, which are never modified: any number of threads may use one
// at once. Deliberately without a printer (it holds a private key).
struct TLSCertificate {
  // The DER bytes of every certificate, the leaf first.
  std::vector<base::Bytes> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::shared_ptr<X509> Leaf;

  // Makes ctx (or ssl) present this chain and key; it replaces a chain of
  // the same key type already configured there.
  base::Error Use(SSL_CTX* ctx) const;
  base::Error Use(SSL* ssl) const;
};

// Reads a certificate file (only "CERTIFICATE" blocks) and a private-key file
// ("CERTIFICATE" blocks, then a "PRIVATE KEY" or "... PRIVATE KEY" block). A
// key block with a "DEK-Info" header is decrypted with password (legacy PEM
// encryption); an empty password fails for such a key. The key must belong
// to the first certificate.
base::Result<TLSCertificate> ReadCertificate(const std::string& cert_file,
                                             const std::string& key_file,
                                             const std::string& password);

// Combines certificate DER blocks and a private key's DER (PKCS #8, PKCS #1
// RSA or SEC 1 EC) into a TLS certificate, checking that the key belongs to
// the leaf.
base::Result<TLSCertificate> X509KeyPair(const std::vector<base::Bytes>& certs,
                                         std::span<const uint8_t> key_der);

}  // namespace ostrel::internal::crypto::x5O9
