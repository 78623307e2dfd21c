/*
 * Checks the counting wrappers around api::Route handlers, with requests built in memory, by
 * reading the metrics back. route builds the inner handler, Request keeps a request together with
 * its recorder, and the fixture makes new metrics for each test, so the expected values are exact
 * counts from zero. ServeHTTP is called directly, and a second thread is used only to cancel a
 * request.
 */
#include "kms/count_requests.h"

#include <gtest/gtest.h>

#include "internal/api/fake_test.h"
#include "internal/api/route.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace metrics = internal::metrics;
using namespace std::chrono_literals;

// An empty method lets both GET and POST through, which the later tests rely on.
std::shared_ptr<api::Route> route(std::string method, std::function<void(api::Request&)> f) {
  auto r = std::make_shared<api::Route>();
  r->Method = std::move(method);
  r->MaxBody = 100;
  r->AllowWithoutCert = true;
  r->Handler = std::make_shared<api::HandlerFunc>(std::move(f));
  return r;
}

// r.Body points at the body member of the same object, so a Request must stay where it was built.
struct Request {
  api::testing::Recorder w;
  api::testing::UnconnectedTLS tls;
  api::testing::StringBody body;
  api::HTTPRequest r;

  Request(std::string method, const std::string& body_text, base::Context ctx = {})
      : body(body_text) {
    r.Method = std::move(method);
    r.URL.Path = "/v1/kms/e";
    r.TLS = tls.get();
    r.ContentLength = static_cast<int64_t>(body_text.size());
    r.Body = &body;
    r.Context = ctx;
  }
};

class Counting : public ::testing::Test {
 protected:
  void SetUp() override { m_ = metrics::Metrics::New().value(); }
  std::unique_ptr<metrics::Metrics> m_;
};

TEST_F(Counting, ClientRequestsByStatusWithSizesAndDuration) {
  auto echo = route("POST", [](api::Request& req) {
    uint8_t buf[64];
    std::string got;
    // Reads until an error or an empty read, then answers with the text twice, so that request and
    // response sizes differ: 5 and 10 bytes for hello.
    for (;;) {
      auto n = req->Body->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    req.Reply(200, base::AsBytes(got + got));
  });
  auto h = countRequests(*m_, "/v1/kms", echo);

  Request ok("POST", "hello");
  h->ServeHTTP(ok.w, ok.r);
  EXPECT_EQ(ok.w.body, "hellohello");
  EXPECT_EQ(ok.r.Body, &ok.body);  // given back

  // Refused by the route before the handler: counted with its status.
  Request wrong("GET", "");
  h->ServeHTTP(wrong.w, wrong.r);
  EXPECT_EQ(wrong.w.status, 405);

  EXPECT_EQ(m_->ReqTotal->With({"/v1/kms", "200"}).Value(), 1);
  EXPECT_EQ(m_->ReqTotal->With({"/v1/kms", "405"}).Value(), 1);
  // The refused request had an empty body and adds nothing to the 5 bytes received, but its 405
  // answer does add to the bytes sent.
  EXPECT_EQ(m_->ReqBytes->With({"recv", "/v1/kms"}).Value(), 5);
  EXPECT_EQ(m_->ReqBytes->With({"send", "/v1/kms"}).Value(), 10 + wrong.w.body.size());
  EXPECT_EQ(m_->ReqSizes->With({"/v1/kms"}).Read().count, 2);
  EXPECT_EQ(m_->RespSizes->With({"/v1/kms"}).Read().sum, 10 + wrong.w.body.size());
  EXPECT_EQ(m_->ReqDuration->With({"/v1/kms"}).Read().count, 2);
  EXPECT_EQ(m_->ReqInFlight->With({"/v1/kms"}).Value(), 0);
  EXPECT_EQ(m_->ReqCanceled->With({"/v1/kms"}).Value(), 0);
  EXPECT_EQ(m_->ReqTimeout->With({"/v1/kms"}).Value(), 0);
  // Nothing went to the peer families.
  EXPECT_EQ(m_->RPCReqTotal->With({"recv", "/v1/kms", "200"}).Value(), 0);
}

TEST_F(Counting, InFlightWhileServed) {
  // Starts at a value the gauge does not take here, so a handler that never ran fails the check.
  double seen = -1;
  auto h = countRequests(*m_, "/v1/db", route("", [&](api::Request&) {
    seen = m_->ReqInFlight->With({"/v1/db"}).Value();
  }));
  Request r("GET", "");
  h->ServeHTTP(r.w, r.r);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(m_->ReqInFlight->With({"/v1/db"}).Value(), 0);
  // Nothing written: status "0".
  EXPECT_EQ(m_->ReqTotal->With({"/v1/db", "0"}).Value(), 1);
}

TEST_F(Counting, CancellationsAndTimeouts) {
  // Both handlers wait for their context to end; 5 s is only the upper bound if it does not.
  auto wait = route("", [](api::Request& req) { req->Context.WaitFor(5s); });
  auto timed = route("", [](api::Request& req) { req->Context.WaitFor(5s); });
  timed->Timeout = 20ms;
  timed->CancelOnTimeout = true;

  for (bool rpc : {false, true}) {
    auto wrap = [&](std::shared_ptr<api::HTTPHandler> inner) {
      return rpc ? countRPCRequests(inner, *m_, "/v1/rpc/vote")
                 : countRequests(*m_, "/v1/kms", inner);
    };
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    Request canceled("POST", "", ctx);
    std::thread cancel([&] {
      std::this_thread::sleep_for(20ms);
      ctx.Cancel();
    });
    wrap(wait)->ServeHTTP(canceled.w, canceled.r);
    cancel.join();
    // This request is given no deadline of its own, so the timeout is recognised by the route's 20
    // ms having passed.
    Request timeout("POST", "");
    wrap(timed)->ServeHTTP(timeout.w, timeout.r);
  }
  EXPECT_EQ(m_->ReqCanceled->With({"/v1/kms"}).Value(), 1);
  EXPECT_EQ(m_->ReqTimeout->With({"/v1/kms"}).Value(), 1);
  EXPECT_EQ(m_->RPCReqCanceled->With({"recv", "/v1/rpc/vote"}).Value(), 1);
  EXPECT_EQ(m_->RPCReqTimeout->With({"recv", "/v1/rpc/vote"}).Value(), 1);
  // One canceled and one timed-out request, neither with a reply written, make two under status 0.
  EXPECT_EQ(m_->RPCReqTotal->With({"recv", "/v1/rpc/vote", "0"}).Value(), 2);
  EXPECT_EQ(m_->RPCReqDuration->With({"recv", "/v1/rpc/vote"}).Read().count, 2);
}

}  // namespace
}  // namespace ostrel::kms
