// Identities computed from keys against the identities that real TLS 1.3
// peers present over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "internal/testkit/certs.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "mtls/test_keys.h"

namespace ostrel::mtls {
namespace {

using testing::KeyKindCase;

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// Owns a file descriptor and closes it once, which is why copying is disabled. A negative
// descriptor from a failed socket or accept call may be held too and is not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    timeval tv{10, 0};  // a broken handshake fails instead of hanging
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A TLS 1.3 context presenting a certificate for key (none when null) and
// accepting any peer certificate: the test compares identities itself.
SSLCtxPtr context(bool server, const PrivateKey* key) {
  SSLCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (key) {
    // The KeyPtr below frees one reference when it is destroyed. Taking an extra one first leaves
    // the reference held by key intact.
    EVP_PKEY_up_ref(key->Private());
    internal::testkit::SelfSigned(internal::testkit::KeyPtr(key->Private(), EVP_PKEY_free), {})
        .Use(ctx.get());
  }
  // On the server SSL_VERIFY_PEER is what makes it ask the client for a certificate. The callback
  // accepts whatever arrives, and since SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set, a client
  // without a certificate can still complete the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

// Both results start out as failures, so a side that did not finish its handshake is reported as
// an error and not as some identity.
struct Handshake {
  base::Result<Identity> client_saw = base::Fail(base::Error::New("no handshake"));
  base::Result<Identity> server_saw = base::Fail(base::Error::New("no handshake"));
  int client_version = 0;
};

// Runs one TLS connection over loopback, with the server on its own thread and the client on the
// calling one. The threads write different fields of h, and h is read only after the join, so no
// lock is needed.
Handshake handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
  Handshake h;
  Socket listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one, and getsockname writes it back into
  // addr for the client to connect to. Listening before either side starts means the client cannot
  // arrive too early.
  if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.fd(), 1) != 0 ||
      getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return h;
  }

  std::thread server([&] {
    // The listener's receive timeout covers accept as well, so the thread ends even if no client
    // connects.
    Socket conn(accept(listener.fd(), nullptr, nullptr));
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, conn.fd());
    if (SSL_accept(ssl) == 1) {
      h.server_saw = PeerIdentity(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });

  Socket conn(socket(AF_INET, SOCK_STREAM, 0));
  if (connect(conn.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, conn.fd());
    if (SSL_connect(ssl) == 1) {
      h.client_saw = PeerIdentity(ssl);
      h.client_version = SSL_version(ssl);
      // Reading the server's close_notify also lets the server finish.
      char buf[1];
      // In TLS 1.3 SSL_connect returns once the client has sent its last handshake message,
      // possibly before the server has processed the client's certificate. Closing at that point
      // could make the server's side fail.
      SSL_read(ssl, buf, sizeof buf);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // Wakes a server still waiting for data after the client has given up, so the join need not wait
  // for the timeout. The join must come before the return, because the thread refers to locals of
  // this function.
  shutdown(conn.fd(), SHUT_RDWR);
  server.join();
  return h;
}

class PeerIdentityTLS : public ::testing::TestWithParam<KeyKindCase> {};

// Runs once for each key kind that TLSKinds lists.
TEST_P(PeerIdentityTLS, MatchesKeyIdentity) {
  PKeyPtr server_raw = GetParam().generate();
  PKeyPtr client_raw = GetParam().generate();
  auto server_key = NewPrivateKey(server_raw.get());
  auto client_key = NewPrivateKey(client_raw.get());
  ASSERT_TRUE(server_key) << server_key.error().Message();
  ASSERT_TRUE(client_key) << client_key.error().Message();
  // The peers use keys read back from their text forms, as servers do.
  auto server_parsed = ParsePrivateKey(server_key->MarshalText().value());
  ASSERT_TRUE(server_parsed) << server_parsed.error().Message();

  // The server presents the key that went through the text form, yet the check below compares with
  // the original key, so a text form that altered the identity would fail here.
  SSLCtxPtr server_ctx = context(true, &*server_parsed);
  SSLCtxPtr client_ctx = context(false, &*client_key);
  Handshake h = handshake(server_ctx.get(), client_ctx.get());

  ASSERT_TRUE(h.client_saw) << h.client_saw.error().Message();
  ASSERT_TRUE(h.server_saw) << h.server_saw.error().Message();
  EXPECT_EQ(h.client_version, TLS1_3_VERSION);
  EXPECT_EQ(*h.client_saw, server_key->Identity());
  EXPECT_EQ(*h.server_saw, client_key->Identity());
  // The two keys are generated separately, so this would catch a side that reported its own
  // certificate in place of its peer's.
  EXPECT_NE(*h.client_saw, *h.server_saw);
}

INSTANTIATE_TEST_SUITE_P(All, PeerIdentityTLS, ::testing::ValuesIn(testing::TLSKinds()),
                         testing::KindName);

// The handshake itself succeeds and the client still learns the server's identity. Only the
// server's lookup fails, with a payload in which both identities are zero.
TEST(PeerIdentityTLSNoCertificate, GivesZeroIdentityError) {
  auto server_key = GenerateKey();
  ASSERT_TRUE(server_key) << server_key.error().Message();
  SSLCtxPtr server_ctx = context(true, &*server_key);
  SSLCtxPtr client_ctx = context(false, nullptr);
  Handshake h = handshake(server_ctx.get(), client_ctx.get());

  ASSERT_TRUE(h.client_saw) << h.client_saw.error().Message();
  EXPECT_EQ(*h.client_saw, server_key->Identity());
  ASSERT_FALSE(h.server_saw);
  EXPECT_EQ(h.server_saw.error().Message(), "mtls: no certificate provided by peer");
  EXPECT_TRUE(base::Is(h.server_saw.error(), IdentityError().ToError()));
}

}  // namespace
}  // namespace ostrel::mtls
