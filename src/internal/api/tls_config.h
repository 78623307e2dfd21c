// The server side of TLS: contexts for the HTTPS listener.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/crypto/x5O9/certificate.h"

namespace ostrel::internal::api {

enum class ClientAuth {
  None,        // no certificate is asked for
  Request,     // asked for; any certificate is taken, none is fine
  RequireAny,  // asked for and required; any certificate is taken
};

// What the callbacks of a server context learn of a client hello.
struct ClientHello {
  std::string ServerName;  // the host name the client sent; empty for none
  SSL* Conn = nullptr;     // the connection; null outside a handshake
};

struct TLSConfig {
  // The certificates presented, at most one per key type.
  std::vector<crypto::x5O9::TLSCertificate> Certificates;
  // Chooses the one certificate of a connection; an empty result falls back
  // to Certificates, an error fails the handshake. Called on the handshake
  // thread; must be thread-safe.
  std::function<base::Result<std::shared_ptr<const crypto::x5O9::TLSCertificate>>(
      const ClientHello&)>
      GetCertificate;
  // Chooses another server context (one from NewServerTLS) for a connection
  // at its client hello: that context's certificates, versions, client
  // certificate policy, callbacks, session id context and ticket keys then
  // serve it. An empty result keeps this context; an error fails the
  // handshake. Thread-safe.
  std::function<base::Result<std::shared_ptr<SSL_CTX>>(const ClientHello&)> GetConfigForClient;
  // Checks the client's certificate in a full handshake (a resumed one
  // skips it: see ServerOptions::VerifyConnection); an error fails the
  // handshake with a certificate alert. Thread-safe.
  std::function<base::Error(X509* leaf)> VerifyPeerCertificate;
  int MinVersion = TLS1_2_VERSION;
  api::ClientAuth ClientAuth = ClientAuth::Request;
  // The kind its connections are counted as (ServerOptions::MaxConns).
  int ConnKind = 0;
};

// Whether config provides a server certificate in any of its three ways.
bool HasServerCertificate(const TLSConfig& config);

// A server context: the cipher suites of crypto::TLSCiphers, "http/1.1" as
// the only application protocol, the certificates and callbacks, and the
// client certificate policy. Client certificates are never checked against
// an authority (callers identify clients by their key), but a client that
// sends one must prove in the handshake that it holds its private key. Each
// context has its own session id context and ticket keys, so a session is
// only resumed by the context that made it.
base::Result<std::shared_ptr<SSL_CTX>> NewServerTLS(const TLSConfig& config);

// The kind of the context serving ssl (TLSConfig::ConnKind).
int ConnKindOf(const SSL* ssl);

}  // namespace ostrel::internal::api
