// TLS client settings of the transport.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::sdk::kms::internal::https {

// A certificate chain with its private key, as a TLS peer presents it. The key
// has no printer; copies share the key object. Immutable once built.
struct Certificate {
  // DER certificates, leaf first.
  std::vector<base::Bytes> Chain{};
  std::shared_ptr<EVP_PKEY> PrivateKey{};
  // The parsed leaf; may be null, the transport then parses Chain[0].
  std::shared_ptr<X509> Leaf{};
};

// What a server asked for when it requested a client certificate.
struct CertificateRequestInfo {
  // DER distinguished names of the issuers the server accepts; may be empty.
  std::vector<base::Bytes> AcceptableCAs{};
};

// Read-only once a transport is built from it; the callback may be called from
// any thread.
struct TLSConfig {
  // Trusted roots; null: the system's default roots.
  std::shared_ptr<X509_STORE> RootCAs{};
  // TLS1_2_VERSION when 0.
  int MinVersion = 0;
  // The highest version the library has when 0.
  int MaxVersion = 0;
  // Overrides the name that is sent (SNI) and verified; empty: the URL's host.
  std::string ServerName{};
  // Accepts any server certificate. For tests and set-ups that pin otherwise.
  bool InsecureSkipVerify = false;
  // Client certificates; the first is presented when a server asks for one.
  std::vector<Certificate> Certificates{};
  // Called when a server asks for a client certificate, instead of
  // Certificates. A certificate with an empty chain sends none.
  std::function<base::Result<Certificate>(const CertificateRequestInfo&)> GetClientCertificate{};
  // Called after every completed handshake, a resumed one included, with the
  // connection (the server's certificates: SSL_get0_peer_certificate,
  // SSL_get_peer_cert_chain); an error fails the handshake before any request
  // byte is sent. Runs beside the standard verification unless that is off.
  std::function<base::Error(SSL* ssl)> VerifyConnection{};
  // Application protocols offered (ALPN), in preference order; empty:
  // "http/1.1". The transport speaks HTTP/1.1 only, so a server that picks
  // anything else is refused.
  std::vector<std::string> NextProtos{};
  // Cipher suites (IANA numbers) for TLS 1.2 and 1.3, in preference order;
  // empty: the library's defaults.
  std::vector<uint16_t> CipherSuites{};
  // Keeps the sessions of so many (connection, server name) pairs, most
  // recently used first, and resumes them; 0: no resumption.
  size_t ClientSessionCache = 0;
};

}  // namespace ostrel::sdk::kms::internal::https
