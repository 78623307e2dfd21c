#include "internal/api/tls_config.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/tls1.h>

#include <cstring>

#include "internal/api/tls_hooks.h"
#include "internal/crypto/tls_ciphers.h"

namespace ostrel::internal::api {
namespace {

// What a context made here carries beside OpenSSL's own settings.
struct ctxData {
  TLSConfig callbacks;  // the callbacks and ConnKind; no certificates
  unsigned char ticket_name[16];
  unsigned char ticket_aes[32];
  unsigned char ticket_hmac[32];

  ~ctxData() {
    OPENSSL_cleanse(ticket_aes, sizeof ticket_aes);
    OPENSSL_cleanse(ticket_hmac, sizeof ticket_hmac);
  }
};

void freeCtxData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ctxData*>(ptr);
}

int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCtxData);
  return index;
}

int sslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const ctxData* dataOf(const SSL_CTX* ctx) {
  return ctx ? static_cast<const ctxData*>(SSL_CTX_get_ex_data(ctx, ctxIndex())) : nullptr;
}

void fail(SSL* ssl, const base::Error& err) {
  if (TLSHooks* h = TLSHooksOf(ssl); h && h->failure.empty()) h->failure = err.Message();
}

// Takes any chain: who the client is comes from its key alone. The handshake
// still checks the client's CertificateVerify signature against the
// certificate's key. A context's own check of the leaf runs here.
int verifyChain(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const ctxData* d = ssl ? dataOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!d || !d->callbacks.VerifyPeerCertificate) return 1;
  if (base::Error err = d->callbacks.VerifyPeerCertificate(X509_STORE_CTX_get0_cert(store))) {
    fail(ssl, err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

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

// The host name of the server_name extension; OpenSSL has not parsed it yet
// when the client hello callback runs.
std::string helloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) != 1 || n < 2) return "";
  size_t list = (size_t{p[0]} << 8) | p[1];
  if (list != n - 2) return "";
  for (size_t i = 2; i + 3 <= n;) {
    unsigned type = p[i];
    size_t len = (size_t{p[i + 1]} << 8) | p[i + 2];
    if (i + 3 + len > n) return "";
    if (type == TLSEXT_NAMETYPE_host_name)
      return std::string(reinterpret_cast<const char*>(p + i + 3), len);
    i += 3 + len;
  }
  return "";
}

// SSL_set_SSL_CTX carries over the certificates and the session id context
// but not the protocol versions or the client certificate policy.
bool switchTo(SSL* ssl, SSL_CTX* ctx) {
  if (SSL_set_SSL_CTX(ssl, ctx) == nullptr) return false;
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
  SSL_set_verify_depth(ssl, SSL_CTX_get_verify_depth(ctx));
  return SSL_set_min_proto_version(ssl, SSL_CTX_get_min_proto_version(ctx)) == 1 &&
         SSL_set_max_proto_version(ssl, SSL_CTX_get_max_proto_version(ctx)) == 1;
}

// Contexts that choose another may be chosen in turn, a few levels deep.
constexpr int kMaxSwitches = 4;

int clientHello(SSL* ssl, int* alert, void*) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  ClientHello hello{helloServerName(ssl), ssl};
  for (int i = 0; i < kMaxSwitches; ++i) {
    const ctxData* d = dataOf(ctx);
    if (!d || !d->callbacks.GetConfigForClient) break;
    auto next = d->callbacks.GetConfigForClient(hello);
    if (!next) {
      fail(ssl, next.error());
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    if (!*next || next->get() == ctx) break;
    if (!dataOf(next->get()) || !switchTo(ssl, next->get())) {
      ERR_clear_error();
      fail(ssl, base::Error::New("tls: cannot switch to the chosen configuration"));
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    ctx = next->get();
  }
  if (TLSHooks* h = TLSHooksOf(ssl); h && !h->Admit(ConnKindOf(ssl))) {
    fail(ssl, base::Error::New("tls: too many connections of this kind"));
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int selectCertificate(SSL* ssl, void*) {
  const ctxData* d = dataOf(SSL_get_SSL_CTX(ssl));
  if (!d || !d->callbacks.GetCertificate) return 1;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto cert = d->callbacks.GetCertificate(ClientHello{name ? name : "", ssl});
  if (!cert) {
    fail(ssl, cert.error());
    return 0;
  }
  if (!*cert) return 1;
  // The chosen certificate alone, not beside the context's own.
  SSL_certs_clear(ssl);
  if (base::Error err = (*cert)->Use(ssl)) {
    fail(ssl, err);
    return 0;
  }
  return 1;
}

// Session tickets are sealed with the keys of the context serving the
// connection, not with those of the one it was accepted by: a ticket of one
// context is a stranger to every other.
int ticketKey(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
              EVP_MAC_CTX* mac, int encrypt) {
  const ctxData* d = dataOf(SSL_get_SSL_CTX(ssl));
  if (!d) return encrypt ? -1 : 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(d->ticket_hmac), sizeof d->ticket_hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (encrypt) {
    std::memcpy(name, d->ticket_name, sizeof d->ticket_name);
    if (RAND_bytes(iv, 16) != 1 ||
        EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, d->ticket_aes, iv) != 1 ||
        EVP_MAC_CTX_set_params(mac, params) != 1)
      return -1;
    return 1;
  }
  if (std::memcmp(name, d->ticket_name, sizeof d->ticket_name) != 0) return 0;
  if (EVP_MAC_CTX_set_params(mac, params) != 1 ||
      EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, d->ticket_aes, iv) != 1)
    return -1;
  return 1;
}

base::Error openssl(const char* what) {
  ERR_clear_error();
  return base::Error::New(what);
}

}  // namespace

bool HasServerCertificate(const TLSConfig& config) {
  return !config.Certificates.empty() || config.GetCertificate || config.GetConfigForClient;
}

base::Result<std::shared_ptr<SSL_CTX>> NewServerTLS(const TLSConfig& config) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(openssl("api: cannot create a TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), config.MinVersion) != 1)
    return base::Fail(openssl("api: invalid minimum TLS version"));
  if (base::Error err = crypto::SetTLSCiphers(ctx.get())) return base::Fail(err);
  for (const auto& cert : config.Certificates)
    if (base::Error err = cert.Use(ctx.get())) return base::Fail(err);

  auto data = std::make_unique<ctxData>();
  data->callbacks.GetCertificate = config.GetCertificate;
  data->callbacks.GetConfigForClient = config.GetConfigForClient;
  data->callbacks.VerifyPeerCertificate = config.VerifyPeerCertificate;
  data->callbacks.ConnKind = config.ConnKind;
  // Sessions resumed across connections need an id context once clients
  // are asked for certificates; each context has its own.
  unsigned char sid_ctx[16];
  if (RAND_bytes(data->ticket_name, sizeof data->ticket_name) != 1 ||
      RAND_bytes(data->ticket_aes, sizeof data->ticket_aes) != 1 ||
      RAND_bytes(data->ticket_hmac, sizeof data->ticket_hmac) != 1 ||
      RAND_bytes(sid_ctx, sizeof sid_ctx) != 1)
    return base::Fail(openssl("api: cannot draw TLS session keys"));
  if (SSL_CTX_set_session_id_context(ctx.get(), sid_ctx, sizeof sid_ctx) != 1)
    return base::Fail(openssl("api: cannot set the TLS session id context"));
  if (SSL_CTX_set_ex_data(ctx.get(), ctxIndex(), data.get()) != 1)
    return base::Fail(openssl("api: cannot attach TLS callbacks"));
  data.release();  // owned by the context from here

  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  SSL_CTX_set_verify(ctx.get(), verifyMode(config.ClientAuth), verifyChain);
  SSL_CTX_set_client_hello_cb(ctx.get(), clientHello, nullptr);
  SSL_CTX_set_cert_cb(ctx.get(), selectCertificate, nullptr);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx.get(), ticketKey);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

int ConnKindOf(const SSL* ssl) {
  const ctxData* d = dataOf(SSL_get_SSL_CTX(ssl));
  return d ? d->callbacks.ConnKind : 0;
}

void SetTLSHooks(SSL* ssl, TLSHooks* hooks) { SSL_set_ex_data(ssl, sslIndex(), hooks); }

TLSHooks* TLSHooksOf(const SSL* ssl) {
  return static_cast<TLSHooks*>(SSL_get_ex_data(ssl, sslIndex()));
}

}  // namespace ostrel::internal::api
