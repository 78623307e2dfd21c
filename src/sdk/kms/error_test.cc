/*
 * Checks that API errors keep their status and text, match by value and are still found inside
 * wrapping errors. The HostError tests then cover the host prefix of the message, access to the
 * wrapped error and the timeout and temporary flags, using a fake transport failure.
 */
#include "sdk/kms/error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "sdk/kms/host_error.h"

namespace ostrel::sdk::kms {
namespace {

// Checks each predefined error against its table row, then against the other rows, so that no two
// of them match.
TEST(ErrorTest, Predefined) {
  struct Case {
    const base::Error& err;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {ErrAccessDenied, 403, "access denied: insufficient permissions"},
      {ErrEnclaveExists, 409, "enclave already exists"},
      {ErrEnclaveNotFound, 404, "enclave does not exist"},
      {ErrKeyExists, 409, "key already exists"},
      {ErrKeyNotFound, 404, "key does not exist"},
      {ErrPolicyNotFound, 404, "policy does not exist"},
      {ErrIdentityNotFound, 404, "identity does not exist"},
      {ErrInvalidCiphertext, 400, "invalid ciphertext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    const Error* e = AsError(c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status(), c.status);
    EXPECT_EQ(e->Message(), c.text);
    // Equal by value: a reply with the same status and text matches.
    EXPECT_TRUE(base::Is(Error(c.status, c.text), c.err));
    for (const Case& other : cases) {
      // Skips the row itself by address; rows sharing a status, such as the two with 409, must
      // still differ by text.
      if (&other == &c) continue;
      EXPECT_FALSE(base::Is(c.err, other.err)) << other.text;
    }
  }
}

// One field is off in each of the first two cases; the third has the right text but no API error
// payload, so there is no status to compare.
TEST(ErrorTest, MatchesNeedBothFields) {
  EXPECT_FALSE(base::Is(Error(400, "key does not exist"), ErrKeyNotFound));
  EXPECT_FALSE(base::Is(Error(404, "key does not exist."), ErrKeyNotFound));
  EXPECT_FALSE(base::Is(base::Error::New("key does not exist"), ErrKeyNotFound));
}

TEST(ErrorTest, FoundThroughWraps) {
  base::Error wrapped = base::Wrapf(ErrEnclaveNotFound, "db: {}", ErrEnclaveNotFound.Message());
  EXPECT_TRUE(base::Is(wrapped, ErrEnclaveNotFound));
  const Error* e = AsError(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 404);
  EXPECT_EQ(AsError(base::Error::New("plain")), nullptr);
}

// Carries two fixed flags, so a test can set each one independently.
struct FakeTransport final : TransportFailure {
  bool timeout, temporary;
  FakeTransport(bool t, bool tmp) : timeout(t), temporary(tmp) {}
  bool Timeout() const override { return timeout; }
  bool Temporary() const override { return temporary; }
};

TEST(HostErrorTest, Message) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"https://10.0.0.1:7373", "\"10.0.0.1:7373\": enclave does not exist"},
      {"http://10.0.0.1:7373", "\"http://10.0.0.1:7373\": enclave does not exist"},
      {"HTTPS://h:1", "\"HTTPS://h:1\": enclave does not exist"},
      {"127.0.0.1:7373", "\"127.0.0.1:7373\": enclave does not exist"},
      {"a\"b", "\"a\\\"b\": enclave does not exist"},
      {"", "enclave does not exist"},
  };
  for (const Case& c : cases) {
    HostError h(c.host, ErrEnclaveNotFound);
    EXPECT_EQ(h.Message(), c.want);
    EXPECT_EQ(base::Error(h).Message(), c.want);
  }
}

TEST(HostErrorTest, UnwrapFindsApiError) {
  // A separate object with the same status and text as ErrKeyNotFound, as if read from a reply, so
  // the match below must work by value.
  base::Error read = Error(404, "key does not exist");
  base::Error err = HostError("https://127.0.0.1:7373", read);
  EXPECT_TRUE(base::Is(err, ErrKeyNotFound));
  EXPECT_FALSE(base::Is(err, ErrPolicyNotFound));
  EXPECT_TRUE(err.Unwrap().SameAs(read));
  const HostError* h = err.As<HostError>();
  ASSERT_NE(h, nullptr);
  // The scheme is missing from the message only; Host keeps the full text.
  EXPECT_EQ(h->Host, "https://127.0.0.1:7373");
  EXPECT_TRUE(h->Unwrap().SameAs(read));
  EXPECT_EQ(AsError(err)->Code, 404);
}

TEST(HostErrorTest, TimeoutTemporary) {
  auto transport = [](bool t, bool tmp) {
    return base::Error::WithPayload("dial failed", std::make_shared<FakeTransport>(t, tmp));
  };
  // An API error is no transport failure, so both flags are false.
  EXPECT_FALSE(HostError("h", ErrKeyNotFound).Timeout());
  EXPECT_FALSE(HostError("h", ErrKeyNotFound).Temporary());
  EXPECT_TRUE(HostError("h", transport(true, false)).Timeout());
  EXPECT_FALSE(HostError("h", transport(true, false)).Temporary());
  EXPECT_FALSE(HostError("h", transport(false, true)).Timeout());
  EXPECT_TRUE(HostError("h", transport(false, true)).Temporary());
  // The flags must also be found when the transport failure sits below another error.
  base::Error wrapped = base::Wrapf(transport(true, true), "post: {}", "dial failed");
  EXPECT_TRUE(HostError("h", wrapped).Timeout());
  // An expired deadline counts as a timeout, a cancelled context does not.
  EXPECT_TRUE(HostError("h", base::DeadlineExceeded()).Timeout());
  EXPECT_FALSE(HostError("h", base::Canceled()).Timeout());
}

}  // namespace
}  // namespace ostrel::sdk::kms
