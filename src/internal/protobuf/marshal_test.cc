/*
 * Checks the MarshalPB, Marshal, Unmarshal and Time helpers, using a small value type that
 * converts to and from the Addr message. The calls name no message type, so they go through the
 * overloads that deduce it from Node's methods.
 */
#include "internal/protobuf/marshal.h"

#include <gtest/gtest.h>

#include "internal/protobuf/db.pb.h"

namespace ostrel::internal::protobuf {
namespace {

// A value that fills the message and then reports an error when told to.
struct Node {
  std::string host;
  uint32_t port = 0;
  base::Error fail;

  base::Error MarshalPB(pellmor::kms::Addr& msg) const {
    msg.set_host(host);
    msg.set_port(port);
    return fail;
  }
  base::Error UnmarshalPB(const pellmor::kms::Addr& msg) {
    host = msg.host();
    port = msg.port();
    return {};
  }
};

TEST(MarshalPB, ReturnsMessageAndError) {
  auto [msg, err] = MarshalPB(Node{"a", 7, {}});
  EXPECT_FALSE(err);
  EXPECT_EQ(msg.host(), "a");
  EXPECT_EQ(msg.port(), 7u);

  base::Error want = base::Error::New("bad node");
  auto [msg2, err2] = MarshalPB(Node{"b", 1, want});
  EXPECT_TRUE(base::Is(err2, want));
}

TEST(Marshal, RoundTrip) {
  auto data = Marshal(Node{"h", 9, {}});
  ASSERT_TRUE(data.has_value());
  Node back;
  ASSERT_FALSE(Unmarshal(*data, back));
  EXPECT_EQ(back.host, "h");
  EXPECT_EQ(back.port, 9u);

  // The byte 0xff has the varint continuation bit set and nothing follows it, so the first tag is
  // cut off and decoding must fail.
  base::Bytes garbage = {0xff};
  EXPECT_TRUE(Unmarshal(garbage, back));
}

TEST(Time, SecondsAndNanos) {
  auto ts = Time(base::Time::Unix(5, 7));
  EXPECT_EQ(ts.seconds(), 5);
  EXPECT_EQ(ts.nanos(), 7);
}

}  // namespace
}  // namespace ostrel::internal::protobuf
