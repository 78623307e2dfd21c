/*
 * Checks the reply readers and the API error search without a network. StringBody serves bytes
 * from memory and counts those taken, while the tests set by hand the HTTPResponse fields that the
 * readers look at. Failures come back as values, so status and message are compared directly.
 */
#include "internal/api/client.h"

#include <gtest/gtest.h>

#include "internal/api/fake_test.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::api {
namespace {

using testing::StringBody;
namespace http = boost::beast::http;

TEST(IsError, FindsTheSecondMemberOfAJoinInsideAWrap) {
  base::Error api = sdk::kms::Error(409, "key already exists");
  base::Error plain = base::Error::New("first");
  std::vector<base::Error> both = {plain, api};
  base::Error joined = base::Join(both);
  base::Error outer = base::Wrapf(joined, "batch: {}", joined);
  // The API error sits behind a plain one: wrap, join, second member. A search that follows only
  // the first member would miss it.
  auto found = IsError(outer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Status(), 409);
  EXPECT_EQ(found->Message(), "key already exists");
  EXPECT_FALSE(IsError(base::Wrapf(plain, "x: {}", plain)));
  EXPECT_FALSE(IsError(base::Error()));
}

TEST(ReadError, ByContentType) {
  varrok::kms::ErrResponse msg;
  msg.set_message("denied");
  base::Bytes encoded = sdk::kms::protobuf::EncodeBinary(msg).value();
  std::string binary(encoded.begin(), encoded.end());
  struct Case {
    std::string type;
    std::string body;
    std::string want;
  } cases[] = {
      {"text/plain", "busy", "busy"},
      {"text/html", "<b>busy</b>", "<b>busy</b>"},
      {"application/octet-stream", binary, "denied"},
      {"application/json", R"({"Message":"denied"})", "denied"},
      {"", R"({"message":"denied"})", "denied"},
  };
  for (const Case& c : cases) {
    StringBody body(c.body);
    HTTPResponse resp;
    resp.StatusCode = 503;
    // The case without a type sends no header at all, and its lower-case field name must still
    // decode.
    if (!c.type.empty()) resp.Header.set(http::field::content_type, c.type);
    resp.ContentLength = static_cast<int64_t>(c.body.size());
    resp.Body = &body;
    sdk::kms::Error err = ReadError(resp);
    EXPECT_EQ(err.Status(), 503) << c.type;
    EXPECT_EQ(err.Message(), c.want) << c.type;
  }
}

// The exact comparison does not see text/plain here, so busy goes to the JSON decoder and its
// complaint replaces the text; the status stays 429.
TEST(ReadError, ParameterMeansJSONAndItsErrorBecomesTheMessage) {
  StringBody body("busy");
  HTTPResponse resp;
  resp.StatusCode = 429;
  resp.Header.set(http::field::content_type, "text/plain; charset=utf-8");
  resp.ContentLength = 4;
  resp.Body = &body;
  sdk::kms::Error err = ReadError(resp);
  EXPECT_EQ(err.Status(), 429);
  EXPECT_NE(err.Message(), "busy");
  EXPECT_FALSE(err.Message().empty());
}

TEST(ReadError, ReadsAtMost5000Bytes) {
  // In pieces of 700, seven reads give 4900 bytes and the eighth may take only 100 more.
  StringBody body(std::string(6000, 'a'), 700);
  HTTPResponse resp;
  resp.StatusCode = 500;
  resp.Header.set(http::field::content_type, "text/plain");
  resp.Body = &body;  // length unknown
  sdk::kms::Error err = ReadError(resp);
  EXPECT_EQ(err.Message(), std::string(5000, 'a'));
  EXPECT_EQ(body.taken(), 5000u);
}

TEST(ReadMessage, ClientSide) {
  StringBody body(R"({"Message":"ok"})");
  HTTPResponse resp;
  resp.StatusCode = 200;
  resp.Body = &body;
  varrok::kms::ErrResponse msg;
  // ContentLength starts out negative, and the refusal comes before any read, so the same body
  // still serves the next call.
  EXPECT_EQ(ReadMessage(resp, msg).Message(), "request content length is negative");
  resp.ContentLength = 16;
  EXPECT_FALSE(ReadMessage(resp, msg));
  EXPECT_EQ(msg.message(), "ok");

  // Field 1 as length-delimited (0x0a), length 2, then the text: 4 bytes.
  StringBody bin("\x0a\x02ok");
  HTTPResponse b;
  b.Header.set(http::field::content_type, "application/octet-stream");
  b.ContentLength = 4;
  b.Body = &bin;
  EXPECT_FALSE(ReadMessage(b, msg));
  EXPECT_EQ(msg.message(), "ok");
}

}  // namespace
}  // namespace ostrel::internal::api
