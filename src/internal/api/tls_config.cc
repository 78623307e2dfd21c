#include "internal/api/tls_config.h"

#include <openssl/err.h>

#include <cstring>

#include "internal/crypto/tls_ciphers.h"

namespace ostrel::internal::api {
namespace {

// Takes any chain: who the client is comes from its key alone. The handshake
// still checks the client's CertificateVerify signature against the
// certificate's key.
int acceptAnyChain(int, X509_STORE_CTX*) { return 1; }

int verifyMode(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::None:
      return SSL_VERIFY_NONE;
    case ClientAuth::Request:
      return SSL_VERIFY_PEER;
    case ClientAuth::RequireAny:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_PEER;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void*) {
  for (unsigned int i = 0; i < in_len;) {
    unsigned int n = in[i];
    if (i + 1 + n > in_len) break;
    if (n == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *out_len = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: none is agreed
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> NewServerTLS(const TLSConfig& config) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return base::Fail(base::Error::New("api: cannot create a TLS context"));
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), config.MinVersion) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error::New("api: invalid minimum TLS version"));
  }
  if (base::Error err = crypto::SetTLSCiphers(ctx.get())) return base::Fail(err);
  for (const auto& cert : config.Certificates)
    if (base::Error err = cert.Use(ctx.get())) return base::Fail(err);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  SSL_CTX_set_verify(ctx.get(), verifyMode(config.ClientAuth), acceptAnyChain);
  // Sessions resumed across connections need an id context once clients
  // are asked for certificates.
  static constexpr unsigned char kSessionContext[] = "ostrel";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

void SetClientAuth(SSL* ssl, ClientAuth auth) {
  SSL_set_verify(ssl, verifyMode(auth), acceptAnyChain);
}

}  // namespace ostrel::internal::api
