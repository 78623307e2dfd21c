// The server side of TLS: contexts for the HTTPS listener.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "base/error.h"
#include "internal/crypto/x5O9/certificate.h"

namespace ostrel::internal::api {

enum class ClientAuth {
  None,        // no certificate is asked for
  Request,     // asked for; any certificate is taken, none is fine
  RequireAny,  // asked for and required; any certificate is taken
};

struct TLSConfig {
  // The certificates presented, at most one per key type.
  std::vector<crypto::x5O9::TLSCertificate> Certificates;
  int MinVersion = TLS1_2_VERSION;
  api::ClientAuth ClientAuth = ClientAuth::Request;
};

// A server context: the cipher suites of crypto::TLSCiphers, "http/1.1" as
// the only application protocol, the certificates, and the client
// certificate policy. Client certificates are never checked against an
// authority (callers identify clients by their key), but a client that
// sends one must prove in the handshake that it holds its private key.
base::Result<std::shared_ptr<SSL_CTX>> NewServerTLS(const TLSConfig& config);

// Sets the client certificate policy on one connection, for contexts that
// switch connections to another SSL_CTX (which keeps the connection's own
// verify settings).
void SetClientAuth(SSL* ssl, ClientAuth auth);

}  // namespace ostrel::internal::api
