/*
 * Calls Route::ServeHTTP directly, with a request built in memory and a Recorder in place of the
 * connection, and then checks what was recorded. Handlers are lambdas that capture the test's
 * locals by reference; they run inside ServeHTTP, so those locals can be read as soon as it
 * returns. Most cases start from a permissive route and tighten the one setting under test. The
 * Negotiate test needs no route and checks the choice of encoding on bare headers.
 */
#include "internal/api/route.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/api/encoding.h"
#include "internal/api/fake_test.h"
#include "internal/metrics/response_writer.h"
#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::api {
namespace {

using testing::Recorder;
using testing::StringBody;
using testing::UnconnectedTLS;
namespace http = boost::beast::http;
namespace pb = sdk::kms::protobuf;

// A request with a body as it reaches a route over TLS.
struct Incoming {
  // The length is declared apart from the body, so a case can claim more bytes than it holds, or
  // -1 for unknown. The request points at the data and tls members beside it, so an Incoming must
  // not be copied or moved once built.
  explicit Incoming(std::string body = "", int64_t length = 0) : data(std::move(body)) {
    r.Method = "POST";
    r.URL.Path = "/v1/test";
    r.ContentLength = length;
    r.Body = &data;
    r.TLS = tls.get();
  }
  UnconnectedTLS tls;
  StringBody data;
  HTTPRequest r;
};

std::shared_ptr<Handler> handler(std::function<void(Request&)> f) {
  return std::make_shared<HandlerFunc>(std::move(f));
}

// The route used by most cases: any client, POST, no limits.
Route openRoute(std::function<void(Request&)> f) {
  // MaxBody has to be set: its default of 0 is a real limit that refuses a declared length of 1.
  Route route;
  route.Method = "POST";
  route.MaxBody = -1;
  route.AllowWithoutCert = true;
  route.Handler = handler(std::move(f));
  return route;
}

// Picks the decoder by the reply's Content-Type, with JSON for anything but octet-stream. A failed
// decode is recorded as a test failure, yet the message is still returned.
std::string errorMessage(const Recorder& w) {
  varrok::kms::ErrResponse msg;
  base::Error err = w.get("Content-Type") == "application/octet-stream"
                        ? pb::DecodeBinary(w.body, msg)
                        : pb::DecodeJSON(w.body, msg);
  EXPECT_FALSE(err) << err.Message();
  return msg.message();
}

// One Accept line listing JSON and octet-stream gives JSON, while an octet-stream line of its own
// gives protobuf even after a text/html line. Accept also wins over a JSON Content-Type.
TEST(Negotiate, AcceptAndContentTypeLines) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    Encoding want;
  } cases[] = {
      {{}, EncodingJSON},
      {{{"Accept", "application/*"}}, EncodingProtobuf},
      {{{"Accept", "application/octet-stream"}}, EncodingProtobuf},
      {{{"Accept", "application/json, application/octet-stream"}}, EncodingJSON},
      {{{"Accept", "*/*"}}, EncodingJSON},
      {{{"Accept", "text/html"}, {"Accept", "application/octet-stream"}}, EncodingProtobuf},
      {{{"Content-Type", "application/octet-stream"}}, EncodingProtobuf},
      {{{"Content-Type", "application/octet-stream; charset=x"}}, EncodingJSON},
      {{{"Content-Type", "application/octet-stream; x=y"}, {"Accept", "application/*;q=1"}},
       EncodingProtobuf},
      {{{"Content-Type", "application/json"}, {"Accept", "application/octet-stream"}},
       EncodingProtobuf},
  };
  for (const Case& c : cases) {
    Header h;
    std::string shown;
    for (const auto& [k, v] : c.lines) {
      // Uses insert, not set, because set would replace the first of two Accept lines.
      h.insert(k, v);
      shown += k + ": " + v + "; ";
    }
    EXPECT_EQ(negotiateEncoding(h), c.want) << shown;
  }
}

TEST(Route, PlainHTTPIsRefusedEvenWithoutCertificateRule) {
  Incoming in;
  // The route accepts clients without a certificate, so only the TLS check can refuse this
  // request.
  in.r.TLS = nullptr;
  bool called = false;
  Route route = openRoute([&](Request&) { called = true; });
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_FALSE(called);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorMessage(w), "client sent HTTP request to HTTPS server");
}

TEST(Route, MissingCertificate) {
  Incoming in;
  bool called = false;
  Route route = openRoute([&](Request& req) {
    called = true;
    // Reached only by the second request below, since the first is refused before the handler.
    EXPECT_TRUE(req.Identity.IsZero());
  });
  route.AllowWithoutCert = false;
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_FALSE(called);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errorMessage(w),
            "client certificate required: client has not sent any certificate during the TLS "
            "handshake");

  route.AllowWithoutCert = true;
  Recorder ok;
  route.ServeHTTP(ok, in.r);
  EXPECT_TRUE(called);
}

TEST(Route, WrongMethodGets405WithAllow) {
  Incoming in;
  in.r.Method = "GET";
  bool called = false;
  Route route = openRoute([&](Request&) { called = true; });
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_FALSE(called);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.get("Allow"), "POST");
  EXPECT_EQ(w.body, R"({"Message":"invalid HTTP method 'GET' for route"})");

  // The comparison is exact.
  in.r.Method = "post";
  // Matching is case-sensitive, so "post" is refused on a POST route.
  Recorder lower;
  route.ServeHTTP(lower, in.r);
  EXPECT_EQ(lower.status, 405);
  // An empty Method takes any.
  route.Method.clear();
  // The request still says "post". Methods is empty too, so neither method check applies.
  Recorder any;
  route.ServeHTTP(any, in.r);
  EXPECT_TRUE(called);
}

TEST(Route, BodyLimits) {
  // A limit of 0 allows only an empty body and -1 allows any length. The limit itself is still
  // allowed: with 10, a length of 10 is served and 11 is refused.
  struct Case {
    mem::Size max;
    int64_t declared;
    bool served;
  } cases[] = {
      {0, 1, false}, {0, 0, true}, {-1, 1 << 30, true}, {10, 10, true}, {10, 11, false},
  };
  for (const Case& c : cases) {
    // The limit is judged on the declared length, so 100 real bytes are enough to stand for a
    // declared 1 << 30.
    Incoming in(std::string(static_cast<size_t>(std::min<int64_t>(c.declared, 100)), 'x'),
                c.declared);
    bool called = false;
    Route route = openRoute([&](Request&) { called = true; });
    route.MaxBody = c.max;
    Recorder w;
    route.ServeHTTP(w, in.r);
    EXPECT_EQ(called, c.served) << c.max << " " << c.declared;
    if (!c.served) {
      EXPECT_EQ(w.status, 413);
      EXPECT_EQ(errorMessage(w), "request body exceeds request body limit");
      EXPECT_EQ(in.data.taken(), 0u) << "the body is left alone";
    }
  }
}

TEST(Route, UnknownLengthIsCutAtTheLimit) {
  Incoming in(std::string(1500, 'x'), -1);
  size_t read = 0;
  base::Error read_err, msg_err;
  Route route = openRoute([&](Request& req) {
    varrok::kms::ErrResponse msg;
    // Refused with 411 because the length is unknown. The loop below still gets the full 1000
    // bytes, so this call took none of them.
    msg_err = req.ReadMessage(msg);
    uint8_t buf[256];
    for (;;) {
      auto n = req->Body->Read(buf);
      if (!n) {
        read_err = n.error();
        break;
      }
      // Zero bytes mean a normal end of body. If the limit did not cut the body, the loop would
      // stop here after 1500 bytes with read_err unset, and the checks below would fail.
      if (*n == 0) break;
      read += *n;
    }
  });
  route.MaxBody = 1000;
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_EQ(msg_err.Message(), "request content length is negative");
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(sdk::kms::AsError(msg_err), nullptr);
  EXPECT_EQ(sdk::kms::AsError(msg_err)->Status(), 411);
  EXPECT_EQ(read, 1000u);
  EXPECT_EQ(read_err.Message(), "request body exceeds request body limit");
  EXPECT_TRUE(w.close_after) << "the connection cannot be reused";
  // The server's own body is back in place when the route returns.
  EXPECT_EQ(in.r.Body, &in.data);
}

TEST(Route, TimeoutsNeedAConnection) {
  Incoming in;
  // Shared by all three requests: it must stay false through the two refusals and turn true only
  // with the wrapped writer.
  bool called = false;
  Route route = openRoute([&](Request&) { called = true; });
  route.Timeout = std::chrono::seconds(5);

  Recorder unsupported;
  unsupported.can_deadline = false;
  route.ServeHTTP(unsupported, in.r);
  EXPECT_FALSE(called);
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(errorMessage(unsupported), "route '/v1/test' does not support timeouts");

  Recorder failing;
  failing.deadline_err = base::Error::New("connection closed");
  route.ServeHTTP(failing, in.r);
  EXPECT_FALSE(called);
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(errorMessage(failing), "failed to set timeout on route '/v1/test'");

  // Deadlines are found through wrapping writers.
  Recorder inner;
  metrics::ResponseWriter<ResponseWriter, ResponseWriter> counted(inner);
  // The deadline is computed at some moment inside ServeHTTP, so clock readings before and after
  // the call, plus 5 s each, bound it. CancelOnTimeout is off, so no 100 ms is added.
  auto before = base::Context::Clock::now();
  route.ServeHTTP(counted, in.r);
  EXPECT_TRUE(called);
  ASSERT_TRUE(inner.read_deadline && inner.write_deadline);
  EXPECT_GE(*inner.read_deadline, before + std::chrono::seconds(5));
  EXPECT_LE(*inner.read_deadline, base::Context::Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(*inner.read_deadline, *inner.write_deadline);
}

TEST(Route, CancelOnTimeoutGivesTheHandlerTheEarlierDeadline) {
  Incoming in;
  // A copy of the handler's context, kept past ServeHTTP so that its deadline and its cancellation
  // can both be checked.
  std::optional<base::Context> seen;
  Route route = openRoute([&](Request& req) { seen = req->Context; });
  route.Timeout = std::chrono::seconds(30);
  route.CancelOnTimeout = true;
  Recorder w;
  auto before = base::Context::Clock::now();
  route.ServeHTTP(w, in.r);
  auto after = base::Context::Clock::now();
  ASSERT_TRUE(seen && seen->Deadline());
  EXPECT_GE(*seen->Deadline(), before + std::chrono::seconds(30));
  EXPECT_LE(*seen->Deadline(), after + std::chrono::seconds(30));
  ASSERT_TRUE(w.read_deadline);
  // The context and connection deadlines may start from different clock readings within the call,
  // so the 100 ms gap is allowed to shrink by the call's duration: if it took 2 ms, a gap of 98 ms
  // passes.
  EXPECT_GE(*w.read_deadline,
            *seen->Deadline() + std::chrono::milliseconds(100) - (after - before));
  // Released when the route returns; the server's context is back.
  EXPECT_TRUE(base::Is(seen->Err(), base::Canceled()));
  // Only the context derived for the handler is cancelled, not the one it was derived from.
  EXPECT_FALSE(in.r.Context.Done());
}

TEST(Route, PathGetsALeadingSlash) {
  Incoming in;
  in.r.URL.Path = "x";
  std::string path;
  Route route = openRoute([&](Request& req) { path = req->URL.Path; });
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_EQ(path, "/x");
}

TEST(Request, ErrorRepliesInTheNegotiatedEncoding) {
  Incoming in;
  Route route = openRoute([](Request& req) { req.Fail(404, "not found"); });
  Recorder json;
  route.ServeHTTP(json, in.r);
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.body, R"({"Message":"not found"})");
  EXPECT_EQ(json.get("Content-Type"), "application/json");
  EXPECT_EQ(json.get("Content-Length"), std::to_string(json.body.size()));

  // The same request is sent again with only Accept changed, so the difference in encoding comes
  // from that header alone.
  in.r.Header.set(http::field::accept, "application/*");
  Recorder binary;
  route.ServeHTTP(binary, in.r);
  EXPECT_EQ(binary.status, 404);
  EXPECT_EQ(binary.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(errorMessage(binary), "not found");
  EXPECT_EQ(binary.get("Content-Length"), std::to_string(binary.body.size()));
}

// A refusal quoting bytes that are not UTF-8 keeps its status.
TEST(Request, FailWithInvalidUTF8KeepsItsStatus) {
  // A stray byte becomes one U+FFFD, a run of three bad bytes also becomes just one, and valid
  // UTF-8 passes unchanged.
  struct Case {
    std::string message, want;
  } cases[] = {{"name '\xe9' bad", "name '\xEF\xBF\xBD' bad"},
               {"\xff\xfe\xfd", "\xEF\xBF\xBD"},
               {"ok \xC3\xA9", "ok \xC3\xA9"}};
  for (const Case& c : cases) {
    Incoming in;
    Route route = openRoute([&](Request& req) { req.Fail(400, c.message); });
    Recorder w;
    route.ServeHTTP(w, in.r);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(errorMessage(w), c.want);
  }
}

TEST(Request, ErrorFindsTheAPIErrorInTheChain) {
  base::Error api = sdk::kms::ErrKeyNotFound;
  // The reply carries the API error's own text, without the "reading key: " prefix. An error with
  // no API error in its chain gives 500 and its own message.
  base::Error wrapped = base::Wrapf(api, "reading key: {}", api);
  base::Error plain = base::Error::New("disk on fire");
  struct Case {
    base::Error err;
    int status;
    std::string message;
  } cases[] = {{wrapped, 404, "key does not exist"}, {plain, 500, "disk on fire"}};
  for (const Case& c : cases) {
    Incoming in;
    Route route = openRoute([&](Request& req) { req.Error(c.err); });
    Recorder w;
    route.ServeHTTP(w, in.r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(errorMessage(w), c.message);
  }
}

TEST(Request, ReplyMessageWithoutMessage) {
  Incoming in;
  // With no message there is nothing to encode, so the reply has a zero Content-Length and no
  // Content-Type.
  Route route = openRoute([](Request& req) { req.ReplyMessage(200, nullptr); });
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Length"), "0");
  EXPECT_FALSE(w.has("Content-Type"));
  EXPECT_TRUE(w.body.empty());
}

TEST(Request, ReplyMessageEncodingFailureBecomes500) {
  Incoming in;
  Route route = openRoute([](Request& req) {
    varrok::kms::ErrResponse msg;
    // Unlike Fail, ReplyMessage does not replace bad bytes, so encoding fails. The 200 must not
    // have been sent by then, or the reply could no longer become a 500.
    msg.set_message("\xff\xfe");  // not UTF-8
    req.ReplyMessage(200, &msg);
  });
  Recorder w;
  route.ServeHTTP(w, in.r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.get("Content-Type"), "application/json");
  EXPECT_FALSE(errorMessage(w).empty());
}

TEST(Request, ReadMessage) {
  // The length is what the client declares. In the fourth case it is 20 for a 16-byte body, so
  // reading runs out 4 bytes early. JSON field names match in either case, but unknown fields are
  // refused.
  struct Case {
    std::string body;
    int64_t length;
    std::string content_type;
    std::string want_err;  // empty: decodes to "hi"
  } cases[] = {
      {R"({"Message":"hi"})", 16, "", ""},
      {R"({"message":"hi"})", 16, "application/json", ""},
      {R"({"Message":"hi","Extra":1})", 26, "", "Cannot find field"},
      {R"({"Message":"hi"})", 20, "", "unexpected EOF"},
      {"\x0a\x02hi", 4, "application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    Incoming in(c.body, c.length);
    // Left unset for an empty string, so those cases test a request without the header, which is
    // read as JSON.
    if (!c.content_type.empty()) in.r.Header.set(http::field::content_type, c.content_type);
    base::Error err;
    varrok::kms::ErrResponse msg;
    Route route = openRoute([&](Request& req) { err = req.ReadMessage(msg); });
    Recorder w;
    route.ServeHTTP(w, in.r);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
      EXPECT_EQ(msg.message(), "hi");
    } else {
      // Matches a part of the text only, so the wording around it may differ.
      EXPECT_NE(err.Message().find(c.want_err), std::string::npos)
          << c.body << ": " << err.Message();
    }
  }
}

}  // namespace
}  // namespace ostrel::internal::api
