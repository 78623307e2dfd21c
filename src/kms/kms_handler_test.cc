// The command endpoint as clients meet it: one node over HTTPS, the
// administrator and API-key identities, binary and JSON encodings.
#include "kms/kms_handler.h"

#include <gtest/gtest.h>

#include "kms/kms_node_test.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/list_request.h"

namespace ostrel::kms {
namespace {

namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;
using testing::addFrame;
using testing::Answer;
using testing::Encoding;

// The key "k" is not created by the tests here: their requests are refused before encryption would
// look for it.
std::string encryptFrame(const std::string& key = "k") {
  std::string body;
  sdk::kms::EncryptRequest r;
  r.Name = key;
  r.Plaintext = {1, 2, 3};
  addFrame<pb::EncryptRequest>(body, cmds::kKeyEncrypt, r);
  return body;
}

// A cluster read; after it a write or an enclave command breaks a batch rule.
std::string enclaveListFrame() {
  std::string body;
  addFrame<pb::ListRequest>(body, cmds::kEnclaveList, sdk::kms::ListRequest{});
  return body;
}

// A cluster read that names its enclave in the payload, so the request path must not name one.
std::string enclaveStatusFrame() {
  std::string body;
  addFrame<pb::EnclaveStatusRequest>(body, cmds::kEnclaveStatus,
                                     sdk::kms::EnclaveStatusRequest{.Name = "app"});
  return body;
}

// The cluster write of the batch rows. Those rows are refused while decoding, so the enclave "new"
// is never made.
std::string enclaveCreateFrame() {
  std::string body;
  addFrame<pb::CreateEnclaveRequest>(body, cmds::kEnclaveCreate,
                                     sdk::kms::CreateEnclaveRequest{.Name = "new"});
  return body;
}

// A frame header with a payload of n bytes, as given.
std::string rawFrame(uint16_t code, std::string payload) {
  // Writes the code in two bytes and the payload length in four, high byte first: code 103 with
  // "ab" becomes 0 103 0 0 0 2 followed by the two letters.
  std::string f;
  f.push_back(static_cast<char>(code >> 8));
  f.push_back(static_cast<char>(code & 0xff));
  const uint32_t n = payload.size();
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  return f + payload;
}

// Gives each test a node with the enclave "app" and two API keys: member_, known there with the
// Admin privilege, and stranger_, which is never registered. As an Admin, member_ is not subject
// to the policy test that User callers get, so the rows below see only the checks that come before
// it.
class Pipeline : public testing::KMSNode {
 protected:
  void SetUp() override {
    // The base class must set up its node first, since the two calls below send their changes to
    // it; the enclave in turn precedes the identity that lives in it.
    KMSNode::SetUp();
    createEnclave("app");
    createIdentity("app", member_.Identity(), sdk::kms::Privilege::Admin);
  }
  testing::APIKey member_ = testing::newAPIKey();
  testing::APIKey stranger_ = testing::newAPIKey();
};

// The rows that are decided before any operation runs.
TEST_F(Pipeline, RefusesBeforeRunning) {
  // One name of 81 letters serves both the path and the expected message, which must repeat it in
  // full.
  const std::string long_name(81, 'a');
  // Who sends a row decides which check answers. Without an enclave a member fails in authenticate
  // with 403, before the body is read, while the administrator gets through to decodeFrames and
  // its 400. The cut frame keeps 7 bytes, the 6 of its header and one of the two it announces, so
  // decoding it fails on the length.
  struct Case {
    const char* name;
    bool admin;  // else the Admin member of "app"
    std::string path;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"member without enclave", false, "/v1/kms", encryptFrame(), 403,
       "access denied: insufficient permissions"},
      {"member, trailing slash only", false, "/v1/kms/", encryptFrame(), 403,
       "access denied: insufficient permissions"},
      {"invalid enclave name", false, "/v1/kms/a.b", encryptFrame(), 400,
       "enclave name 'a.b' is too long or contains invalid characters"},
      {"enclave name too long", false, "/v1/kms/" + long_name, encryptFrame(), 400,
       "enclave name '" + long_name + "' is too long or contains invalid characters"},
      {"decoded path cannot climb", false, "/v1/kms/..%2Fx", encryptFrame(), 400,
       "enclave name '../x' is too long or contains invalid characters"},
      {"empty body", true, "/v1/kms/app", "", 400, "invalid response body: command is malformed"},
      {"one byte", true, "/v1/kms/app", "\x01", 400, "invalid response body: command is malformed"},
      {"two frames and a stray byte", true, "/v1/kms",
       enclaveStatusFrame() + enclaveStatusFrame() + "x", 400, "command 2 is malformed"},
      {"read after write", true, "/v1/kms", enclaveCreateFrame() + enclaveListFrame(), 400,
       "request contains read and write commands"},
      {"write after read", true, "/v1/kms", enclaveListFrame() + enclaveCreateFrame(), 400,
       "request contains multiple write commands"},
      {"two writes", true, "/v1/kms", enclaveCreateFrame() + enclaveCreateFrame(), 400,
       "request contains multiple write commands"},
      {"cluster then enclave", true, "/v1/kms", enclaveListFrame() + encryptFrame(), 400,
       "request contains cluster and enclave commands"},
      {"frame longer than the body", true, "/v1/kms",
       enclaveListFrame() + rawFrame(cmds::kEnclaveStatus.Code(), "ab").substr(0, 7), 400,
       "cmds: failed to decode command ENCLAVE:STATUS with [0 103 0 0 0 2] into value of type "
       "varrok.kms.EnclaveStatusRequest: invalid length for received arguments"},
      {"cluster command with enclave, admin", true, "/v1/kms/app", enclaveListFrame(), 400,
       "enclave specified for cluster command"},
      {"cluster command with enclave, member", false, "/v1/kms/app", enclaveListFrame(), 400,
       "enclave specified for cluster command"},
      {"cluster command from a member", false, "/v1/kms", enclaveListFrame(), 403,
       "access denied: insufficient permissions"},
      {"enclave command without enclave", true, "/v1/kms", encryptFrame(), 400,
       "no enclave provided"},
      {"enclave command, trailing slash", true, "/v1/kms/", encryptFrame(), 400,
       "no enclave provided"},
      {"admin, invalid enclave", true, "/v1/kms/-a", encryptFrame(), 400,
       "enclave name '-a' is too long or contains invalid characters"},
      {"KEY:LISTVERSIONS", true, "/v1/kms/app", rawFrame(209, ""), 400,
       "command '209' not supported"},
      {"code outside the table", true, "/v1/kms/app", rawFrame(7, ""), 400,
       "command '7' not supported"},
      {"code past the table's end", true, "/v1/kms/app", rawFrame(65535, ""), 400,
       "command '65535' not supported"},
  };
  // Both encodings must give the same status and text for a row.
  for (Encoding enc : {Encoding::Binary, Encoding::JSON}) {
    for (const Case& c : cases) {
      // Names the row and the encoding in a failure, as the loops share the same assertions.
      SCOPED_TRACE(std::string(c.name) + (enc == Encoding::Binary ? " (binary)" : " (JSON)"));
      Answer a = post(c.admin ? admin() : member_.client, c.path, c.body, enc);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.message, c.message);
    }
  }
}

// A failed lookup never tells what was missing, and the connection ends.
TEST_F(Pipeline, AuthenticationFailuresLookAlike) {
  // Must exist, so that the row for "/v1/kms/other" fails on the identity and not on a missing
  // enclave.
  createEnclave("other");
  createPolicy("app", "p", {});
  auto user = testing::newAPIKey();
  createIdentity("app", user.Identity(), sdk::kms::Privilege::User, "p");
  // Deleted only after the identity was created with it, which leaves an identity whose policy is
  // gone.
  deletePolicy("app", "p");
  struct Case {
    const char* name;
    // A reference to options owned by the fixture or by user, which outlive the table.
    const testing::ClientOptions& who;
    std::string path;
  } cases[] = {
      {"missing enclave", member_.client, "/v1/kms/nope"},
      {"missing identity", stranger_.client, "/v1/kms/app"},
      {"identity of another enclave", member_.client, "/v1/kms/other"},
      {"deleted policy", user.client, "/v1/kms/app"},
  };
  for (Encoding enc : {Encoding::Binary, Encoding::JSON}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The frame is a valid one, so the refusal cannot come from the body.
      Answer a = post(c.who, c.path, encryptFrame(), enc);
      EXPECT_EQ(a.status, 403);
      // The text is the same in each row and does not say whether the enclave, the identity or the
      // policy was missing.
      EXPECT_EQ(a.message, "access denied: insufficient permissions");
      // Handle marks the connection for closing when authenticate fails and Version is below 20; a
      // batch refused later, in decodeCommands, gets no such mark there.
      EXPECT_TRUE(a.closed);
    }
  }
}

}  // namespace
}  // namespace ostrel::kms
