#include "internal/testkit/stand_in.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <thread>

#include "internal/testkit/net.h"

namespace ostrel::internal::testkit {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A client that verifies the stand-in under its roots and sends bytes as
// they are.
class RawClient {
 public:
  RawClient(const StandIn& s, const Cert* client = nullptr) : ctx_(asio::ssl::context::tls_client) {
    SSL_CTX* c = ctx_.native_handle();
    X509_STORE_up_ref(s.Roots().get());
    SSL_CTX_set_cert_store(c, s.Roots().get());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (client) client->Use(c);
    // An SSL object copies its verify mode and certificate from the context when it is created, so
    // the stream comes after those settings.
    stream_.emplace(io_, ctx_);
    // The first call makes the handshake check the certificate against the name; the second sends
    // the name as SNI, which the server records as ServerName.
    SSL_set1_host(stream_->native_handle(), "localhost");
    SSL_set_tlsext_host_name(stream_->native_handle(), "localhost");
    stream_->next_layer().connect({asio::ip::make_address("127.0.0.1"), s.Port()});
    timeval tv{10, 0};
    setsockopt(stream_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_->handshake(asio::ssl::stream_base::client);
  }
  // Sends one request and waits for its whole response; a failed write, a failed read and an
  // unparsable reply all give nullopt. One call must finish before the next, as replies are
  // matched to requests by order alone.
  std::optional<http::response<http::string_body>> Do(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(*stream_, asio::buffer(raw.data(), raw.size()), ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    http::read(*stream_, buf_, res, ec);
    if (ec) return std::nullopt;
    return res;
  }
  // Blocks until a byte or an error comes, and takes any error as closed. It is meant for after
  // the last reply, since a byte that did arrive would be lost to Do.
  bool Closed() {
    char c;
    boost::system::error_code ec;
    stream_->read_some(asio::buffer(&c, 1), ec);
    return ec.failed();
  }

 private:
  // The stream is declared after the io_context and the TLS context it refers to, so it is
  // destroyed before them.
  asio::io_context io_;
  asio::ssl::context ctx_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  // Kept across calls because a read may take in bytes beyond the current response, which the next
  // one needs.
  boost::beast::flat_buffer buf_;
};

TEST(StandIn, RecordsRequestsAndAnswersPerRoute) {
  StandIn s;
  s.Route("POST", "/v1/transit/encrypt/k", Reply{200, R"({"data":{}})"});
  s.Route("GET", "/v1/sys/health",
          Reply{503, "sealed", "text/plain", {{"X-Vault", "a"}, {"X-Vault", "b"}}});
  // The empty method lets the DELETE below match, and the final true closes the connection after
  // the reply.
  s.Route("", "/close", Reply{204, "", "", {}, true});
  s.Route("PUT", "/echo", [](const RecordedRequest& r) {
    return Reply{201, r.Body + "|" + r.Get("x-token"), "text/plain"};
  });

  RawClient c(s);
  // The two X-B lines stand on either side of x-a to show how the recorded order groups them.
  auto r = c.Do(
      "POST /v1/transit/encrypt/k?v=1 HTTP/1.1\r\nHost: localhost\r\nX-B: 2\r\nx-a: 1\r\n"
      "X-B: 3\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), R"({"data":{}})");
  EXPECT_EQ((*r)[http::field::content_type], "application/json");

  r = c.Do("GET /v1/sys/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 503);
  EXPECT_EQ(r->body(), "sealed");
  EXPECT_EQ((*r)[http::field::content_type], "text/plain");
  // Both lines survive because the handler inserts reply headers instead of setting them, which
  // would keep only the last.
  EXPECT_EQ(std::distance(r->equal_range("X-Vault").first, r->equal_range("X-Vault").second), 2);

  r = c.Do("PUT /echo HTTP/1.1\r\nHost: localhost\r\nX-Token: t\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 201);
  EXPECT_EQ(r->body(), "hi|t");

  r = c.Do("GET /v1/sys/health?x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 503) << "the query is not part of the route";
  r = c.Do("POST /v1/sys/health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 404) << "another method";

  r = c.Do("DELETE /close HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 204);
  // A 204 has no body by definition, so no length may be sent, not even 0.
  EXPECT_EQ(r->count(http::field::content_length), 0u);
  EXPECT_TRUE(c.Closed());

  // Six requests were sent, and the one that got 404 counts too, since recording happens before
  // the route is looked up.
  ASSERT_TRUE(s.WaitFor(6));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  const RecordedRequest& first = reqs[0];
  EXPECT_EQ(first.Method, "POST");
  EXPECT_EQ(first.Target, "/v1/transit/encrypt/k?v=1");
  EXPECT_EQ(first.Body, "hello");
  EXPECT_EQ(first.ServerName, "localhost");
  // The server asks for a certificate by default, but this client has none, so the handshake
  // succeeds and the key stays empty.
  EXPECT_TRUE(first.ClientKey.empty());
  // The second X-B moves up behind the first, ahead of x-a; names keep the case in which they were
  // sent.
  std::vector<std::pair<std::string, std::string>> want{
      {"Host", "localhost"}, {"X-B", "2"}, {"X-B", "3"}, {"x-a", "1"}, {"Content-Length", "5"}};
  EXPECT_EQ(first.Headers, want);
  EXPECT_EQ(first.Values("x-b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(reqs[5].Method, "DELETE");
  s.Clear();
  EXPECT_EQ(s.Count(), 0u);
}

TEST(StandIn, SeesTheClientKeyAndTakesAChosenCertificate) {
  CA ca;
  StandIn s(StandIn::Options{.Cert = ca.LoopbackServer()});
  EXPECT_NE(s.RootPEM().find("BEGIN CERTIFICATE"), std::string::npos);
  s.Route("GET", "/", Reply{});
  Cert client = ca.Client("c");
  RawClient c(s, &client);
  auto r = c.Do("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(s.Requests().at(0).ClientKey, client.PublicKeyDER());
}

TEST(FreePort, CanBeBound) {
  uint16_t p = FreePort();
  EXPECT_NE(p, 0);
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
  EXPECT_EQ(a.local_endpoint().port(), p);
  EXPECT_EQ(LoopbackAddr(p), "127.0.0.1:" + std::to_string(p));
}

// The nodes of one test take one port each: a port handed out once never
// comes again, though the kernel may offer it again as soon as it is released.
TEST(FreePort, NeverTheSamePortTwice) {
  // The second member of insert's result is false for a value already in the set, so any repeat
  // among the 500 ports fails with its round number.
  std::set<uint16_t> seen;
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(seen.insert(FreePort()).second) << i;
}

}  // namespace
}  // namespace ostrel::internal::testkit
