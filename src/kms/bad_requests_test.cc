// Requests a client should never send, over HTTPS to an in-process node: each
// gets a clear answer and changes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kms/operator_fixture_test.h"

namespace ostrel::kms {
namespace {

using testing::http::field;
using testing::http::verb;

class BadRequests : public testing::OperatorNode {
 protected:
  void SetUp() override {
    OperatorNode::SetUp();
    start();
  }

  // One command frame: the code, the length, the argument bytes.
  static std::string frame(uint16_t code, const std::string& arg) {
    std::string f;
    f += static_cast<char>(code >> 8);
    f += static_cast<char>(code & 0xff);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((arg.size() >> shift) & 0xff);
    return f + arg;
  }
  // A message whose field 1 is the text s.
  static std::string name(const std::string& s) {
    std::string m = "\x0a";
    size_t n = s.size();
    for (; n >= 0x80; n >>= 7) m += static_cast<char>((n & 0x7f) | 0x80);
    m += static_cast<char>(n);
    return m + s;
  }

  std::vector<std::string> values(const testing::http::response<testing::http::string_body>& r,
                                  field f) {
    std::vector<std::string> out;
    for (auto it = r.find(f); it != r.end() && it->name() == f; ++it) out.emplace_back(it->value());
    return out;
  }
};

// A method a route does not serve is answered 405 before the size of the body
// is judged, on routes that serve one method and on those that serve several.
TEST_F(BadRequests, WrongMethodComesBeforeBodyLimit) {
  struct Case {
    verb method;
    std::string target;
    std::vector<std::string> methods;  // empty: a one-method route
    int status;
  } cases[] = {
      {verb::patch, "/v1/debug/pprof", {"GET", "POST", "DELETE"}, 405},
      {verb::put, "/v1/debug/pprof", {"GET", "POST", "DELETE"}, 405},
      {verb::patch, "/v1/debug/log", {"GET", "POST"}, 405},
      {verb::post, "/v1/db", {"GET", "PUT"}, 405},
      {verb::get, "/v1/debug/restart", {}, 405},
      {verb::put, "/v1/health/live", {}, 405},
      // A method the route serves: then the body limit speaks.
      {verb::delete_, "/v1/debug/pprof", {}, 413},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(testing::http::to_string(c.method)) + " " + c.target;
    auto r = call(admin(), c.method, c.target, std::string(2000, 'x'));
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->result_int(), c.status) << what << ": " << r->body();
    if (c.status != 405 || c.methods.empty()) continue;
    EXPECT_EQ(r->body(), "{\"Message\":\"invalid HTTP method '" +
                             std::string(testing::http::to_string(c.method)) + "' for route\"}")
        << what;
    EXPECT_EQ(values(*r, field::accept), c.methods) << what;
    EXPECT_EQ(values(*r, field::allow), c.methods) << what;
  }
}

// Text that is not UTF-8 is named in the answer; control characters sent in
// a name come back escaped.
TEST_F(BadRequests, TextOfCommandsIsCheckedAndEscaped) {
  struct Case {
    const char* name;
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {"enclave name not UTF-8", "/v1/kms/", frame(101, name("e\xff")), 400,
       "protobuf: string field varrok.kms.CreateEnclaveRequest.Name holds invalid UTF-8"},
      {"key name not UTF-8", "/v1/kms/e", frame(201, name("\xc0\x80")), 400,
       "protobuf: string field varrok.kms.CreateKeyRequest.Name holds invalid UTF-8"},
      {"control characters", "/v1/kms/", frame(101, name("a\x1b[2J\n\x7f")), 400,
       "enclave name 'a\\x1b[2J\\n\\x7f' is empty, too long or contains invalid characters"},
      {"control characters in the path", "/v1/kms/e%0A%1B", frame(201, name("k")), 400,
       "enclave name 'e\\n\\x1b' is too long or contains invalid characters"},
      // Shown in part: the whole would not fit an error reply a client reads.
      {"huge name", "/v1/kms/", frame(101, name(std::string(100000, 'n'))), 400,
       "enclave name '" + std::string(128, 'n') +
           "...' is empty, too long or contains invalid characters"},
  };
  // The library's own complaint about the text must not reach standard error.
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    auto r = call(admin(), verb::post, c.target, c.body);  // answered in JSON
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name << ": " << r->body();
    auto reply = nlohmann::json::parse(r->body(), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << r->body();
    EXPECT_EQ(reply.value("Message", ""), c.message) << c.name;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("libprotobuf"), std::string::npos) << err;
}

}  // namespace
}  // namespace ostrel::kms
