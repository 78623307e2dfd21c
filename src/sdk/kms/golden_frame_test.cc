// Command frames of API values agree with an independent encoder: the golden
// payloads in testdata were written by protoc --encode (see testdata/README).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/identity_responses.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/policy_requests.h"
#include "sdk/kms/test_values.h"

namespace ostrel::sdk::kms {
namespace {

namespace pb = ::varrok::kms;
using testing::bytesOf;
using testing::identityOf;

// Reads a payload file from the directory in OSTREL_TESTDATA. An unset variable fails the test but
// reading goes on in the current directory, since the fatal ASSERT macros cannot be used in a
// function that returns a value.
base::Bytes golden(const std::string& name) {
  const char* dir = std::getenv("OSTREL_TESTDATA");
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::string(dir ? dir : ".") + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Builds the expected frame by hand, so that the encoder is not checked against itself: two bytes
// of command code, four bytes of payload length, then the payload, with both numbers high byte
// first.
base::Bytes frameOf(cmds::Command cmd, const base::Bytes& payload) {
  const uint16_t c = cmd.Code();
  const uint32_t n = static_cast<uint32_t>(payload.size());
  base::Bytes f(6 + payload.size());
  f[0] = static_cast<uint8_t>(c >> 8);
  f[1] = static_cast<uint8_t>(c);
  // The shifts run 24, 16, 8, 0, so a payload of 300 bytes gives 00 00 01 2c.
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), f.begin() + 6);
  return f;
}

// Checks both directions for one value. A failed ASSERT leaves only this helper, so later calls in
// the same test still run.
template <class M, class V>
void checkFrame(const std::string& name, cmds::Command cmd, const V& value) {
  SCOPED_TRACE(name);
  const base::Bytes want = frameOf(cmd, golden(name));
  base::Bytes frame;
  ASSERT_FALSE((cmds::Encode<M>(frame, cmd, value)));
  EXPECT_EQ(frame, want);

  V back;
  // Decodes the golden frame rather than the encoder's output, so a fault in encoding cannot hide
  // one in decoding.
  auto rest = cmds::Decode<M>(want, cmd, back);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_TRUE(rest->empty());
  EXPECT_TRUE(back == value);
}

TEST(GoldenFrameTest, MatchesProtoc) {
  checkFrame<pb::EncryptRequest>(
      "EncryptRequest", cmds::kKeyEncrypt,
      EncryptRequest{
          .Name = "my-key", .Version = 2, .Plaintext = bytesOf("hello"), .AssociatedData = {0, 1}});
  // 4294967295 is the largest 32-bit number; it must come back as itself and not as -1.
  checkFrame<pb::DecryptRequest>(
      "DecryptRequest", cmds::kKeyDecrypt,
      DecryptRequest{
          .Name = "my-key", .Version = 4294967295, .Ciphertext = {0xde, 0xad, 0xbe, 0xef}});
  checkFrame<pb::CreatePolicyRequest>(
      "CreatePolicyRequest", cmds::kPolicyCreate,
      CreatePolicyRequest{.Name = "app", .Allow = {{cmds::kKeyEncrypt, RuleSet{"app-*"}}}});
  checkFrame<pb::IdentityResponse>("IdentityResponse", cmds::kIdentityStatus,
                                   IdentityResponse{.Identity = identityOf(1),
                                                    .Privilege = Privilege::User,
                                                    .Policy = "app",
                                                    .IsServiceAccount = true,
                                                    .ServiceAccounts = {identityOf(2)}});
}

// A client's -1 goes out as the same bytes as the server's 4294967295.
TEST(GoldenFrameTest, DecryptVersionMinusOne) {
  // Only encoding is compared: these bytes decode to 4294967295, so a round trip would not give
  // back -1.
  base::Bytes frame;
  ASSERT_FALSE((cmds::Encode<pb::DecryptRequest>(
      frame, cmds::kKeyDecrypt,
      DecryptRequest{.Name = "my-key", .Version = -1, .Ciphertext = {0xde, 0xad, 0xbe, 0xef}})));
  EXPECT_EQ(frame, frameOf(cmds::kKeyDecrypt, golden("DecryptRequest")));
}

}  // namespace
}  // namespace ostrel::sdk::kms
