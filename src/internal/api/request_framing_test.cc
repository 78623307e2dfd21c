// Requests whose framing is ambiguous or oversized, over loopback TLS.
#include <gtest/gtest.h>

#include "internal/api/body.h"
#include "internal/api/https_fixture_test.h"

namespace ostrel::internal::api {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

class Framing : public HTTPS {
 protected:
  void SetUp() override {
    HTTPS::SetUp();
    // Reads the body to its end; a read error is answered with its text.
    mux_->Handle("/v1/read", route("POST", [](Request& req) {
                   base::Bytes body;
                   if (base::Error err = readUpTo(*req->Body, 1 << 20, body)) {
                     req.Fail(400, err.Message());
                     return;
                   }
                   req.Reply(200, {});
                 }));
  }

  // The status the server answers raw request with on a new connection;
  // 0 when none came.
  int statusOf(const std::string& request) {
    Client client;
    if (client.Connect(port_) || !client.SendRaw(request)) return 0;
    auto resp = client.Receive();
    return resp ? resp->result_int() : 0;
  }

  // A server whose reads end after 2 s, so that a connection the server
  // keeps waiting on ends too.
  void startBounded(size_t max_header_bytes = 1 << 20) {
    ServerOptions o;
    o.ReadTimeout = 2s;
    o.MaxHeaderBytes = max_header_bytes;
    start(nullptr, std::move(o));
  }
};

// A body that another reader would delimit differently is refused, and the
// bytes after the header are not served as a request of their own.
TEST_F(Framing, AmbiguousBodyLengthIsRefused) {
  startBounded();
  const std::string next = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      {"coding without chunked", "Transfer-Encoding: gzip"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip"},
      {"unknown coding", "Transfer-Encoding: xchunked"},
      {"length above 2^63-1", "Content-Length: 9223372036854775808"},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 5"},
      {"the same length twice", "Content-Length: 0\r\nContent-Length: 0"},
  };
  for (const Case& c : cases) {
    Client client;
    ASSERT_FALSE(client.Connect(port_)) << c.name;
    ASSERT_TRUE(
        client.SendRaw("POST /v1/echo HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n\r\n" + next))
        << c.name;
    auto resp = client.Receive();
    ASSERT_TRUE(resp) << c.name;
    ASSERT_EQ(resp->result_int(), 400) << c.name << ": " << resp->body();
    EXPECT_EQ((*resp)[http::field::connection], "close") << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
  }
}

// An HTTP/1.1 request must name its host exactly once; HTTP/1.0 need not.
TEST_F(Framing, HostHeaderCount) {
  startBounded();
  struct Case {
    const char* name;
    std::string request;
    int want;
  } cases[] = {
      {"no Host", "GET /v1/identity HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /v1/identity HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"one Host", "GET /v1/identity HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /v1/identity HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(c.request), c.want) << c.name;
  }
}

// Header fields, chunk lines and trailers beyond what the server keeps end
// the request with an error instead of growing its buffer or stopping it.
TEST_F(Framing, OversizedFieldsAndChunkLines) {
  const std::string chunked =
      "POST /v1/read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    size_t max_header_bytes;
    std::string request;
    int want;  // 431 from the server, 400 from the handler's failed read
  } cases[] = {
      {"header field over 64 KiB", 1 << 20,
       "POST /v1/read HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431},
      {"trailer field over 64 KiB", 1 << 20,
       chunked + "0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 400},
      {"endless chunk line", 4096, chunked + "1;" + std::string(256 << 10, 'e'), 400},
      {"endless trailer", 4096, chunked + "0\r\nX: " + std::string(256 << 10, 'v'), 400},
  };
  for (const Case& c : cases) {
    startBounded(c.max_header_bytes);
    EXPECT_EQ(statusOf(c.request), c.want) << c.name;
    stop();
  }
}

}  // namespace
}  // namespace ostrel::internal::api
