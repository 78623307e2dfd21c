/*
 * Exercises readError through the ways a message can come about: decoded from binary or JSON,
 * taken as text, or replaced by a decoding or read failure. The cases also pin the exact match of
 * content types, the cut of the body at the declared or largest length, and that the status
 * survives. One test goes on to check that a decoded reply compares equal to a predefined error.
 */
#include "sdk/kms/read_error.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/kms/host_error.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {
namespace {

// Encodes an ErrResponse as a server's binary error body would hold it.
std::string errResponse(const std::string& message) {
  ::varrok::kms::ErrResponse msg;
  msg.set_message(message);
  return msg.SerializeAsString();
}

TEST(ReadErrorTest, BinaryReplyMatchesPredefined) {
  const std::string body = errResponse("key does not exist");
  Error e = readError({.Status = 404,
                       .ContentType = "application/octet-stream",
                       .ContentLength = static_cast<int64_t>(body.size()),
                       .Body = body});
  EXPECT_EQ(e, Error(404, "key does not exist"));
  EXPECT_TRUE(base::Is(e, ErrKeyNotFound));
  // Wrapping with the host must not hide the predefined error from base::Is.
  base::Error viaHost = HostError("https://127.0.0.1:7373", e);
  EXPECT_TRUE(base::Is(viaHost, ErrKeyNotFound));
}

TEST(ReadErrorTest, Decoding) {
  const std::string bin = errResponse("enclave does not exist");
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::string want;
  };
  // In the broken binary case 0x0a announces field 1 and 0x05 five bytes, but two follow. Its
  // literal is split because a and b are hex digits and would extend the escape.
  const Case cases[] = {
      {"binary", 404, "application/octet-stream", bin, "enclave does not exist"},
      {"binary empty", 500, "application/octet-stream", "", ""},
      {"binary broken", 400, "application/octet-stream",
       "\x0a\x05"
       "ab",
       "protobuf: invalid binary encoding of varrok.kms.ErrResponse"},
      {"json field name", 403, "application/json", R"({"Message":"access denied"})",
       "access denied"},
      {"json name", 403, "application/json", R"({"message":"access denied"})", "access denied"},
      {"json without message", 409, "application/json", "{}", ""},
      {"json with parameter is text", 404, "application/json; charset=utf-8", R"({"message":"x"})",
       R"({"message":"x"})"},
      {"json upper case is text", 404, "Application/JSON", R"({"message":"x"})",
       R"({"message":"x"})"},
      {"binary with parameter is text", 404, "application/octet-stream; x=y", "raw", "raw"},
      {"plain text", 502, "text/plain", "bad gateway\n", "bad gateway\n"},
      {"no type", 500, "", "oops", "oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ContentLength stays at its default of -1, so the limit is 5000 and these short bodies are
    // read whole.
    Error e = readError({.Status = c.status, .ContentType = c.contentType, .Body = c.body});
    EXPECT_EQ(e.Code, c.status);
    EXPECT_EQ(e.Err, c.want);
  }
}

TEST(ReadErrorTest, JSONErrorsBecomeMessage) {
  // An unknown field, a cut object and plain text all fail to decode, so the message is the
  // decoder's and not the raw body.
  for (const char* body : {R"({"message":"x","extra":1})", R"({"message":)", "not json"}) {
    SCOPED_TRACE(body);
    Error e = readError({.Status = 418, .ContentType = "application/json", .Body = body});
    EXPECT_EQ(e.Code, 418);
    EXPECT_FALSE(e.Err.empty());
    EXPECT_NE(e.Err, body);
  }
}

TEST(ReadErrorTest, Limit) {
  const std::string big(10000, 'x');
  struct Case {
    int64_t length;
    size_t want;
  };
  // Lengths from 1 to 5000 are taken as declared; -1, 0 and anything larger fall back to 5000.
  const Case cases[] = {{-1, 5000},   {0, 5000},    {1, 1},       {20, 20},
                        {4999, 4999}, {5000, 5000}, {5001, 5000}, {1 << 20, 5000}};
  for (const Case& c : cases) {
    Error e = readError(
        {.Status = 500, .ContentType = "text/plain", .ContentLength = c.length, .Body = big});
    EXPECT_EQ(e.Err.size(), c.want) << c.length;
  }
  // A JSON message cut at the declared length no longer decodes.
  const std::string json = R"({"message":"key does not exist"})";
  // Ten bytes leave {"message" without a value, which is not valid JSON.
  Error cut = readError(
      {.Status = 404, .ContentType = "application/json", .ContentLength = 10, .Body = json});
  EXPECT_NE(cut.Err, "key does not exist");
  EXPECT_EQ(cut.Code, 404);
}

TEST(ReadErrorTest, ReadFailure) {
  const base::Error failure = base::Error::New("unexpected EOF");
  for (const char* type : {"application/json", "application/octet-stream", "text/plain"}) {
    // The 7 bytes of the body are below the limit of 100, so the read failure wins before the
    // content type is looked at.
    Error e = readError({.Status = 503,
                         .ContentType = type,
                         .ContentLength = 100,
                         .Body = "partial",
                         .ReadErr = failure});
    EXPECT_EQ(e, Error(503, "unexpected EOF")) << type;
  }
  // The failure came after the limit: the limited body reads fine.
  Error e = readError({.Status = 500,
                       .ContentType = "text/plain",
                       .ContentLength = 4,
                       .Body = "abcdef",
                       .ReadErr = failure});
  // The body is cut to 4 bytes, which equals the limit, so ReadErr is ignored.
  EXPECT_EQ(e, Error(500, "abcd"));
}

}  // namespace
}  // namespace ostrel::sdk::kms
