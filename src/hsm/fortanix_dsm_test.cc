#include "hsm/fortanix_dsm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/kind_test.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testkit/aes.h"
#include "internal/testkit/fortanix_stand_in.h"
#include "internal/testkit/hex.h"
#include "internal/testkit/net.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::inOrder;
using ::testing::Not;
using testing::Op;
using testing::refusedURL;
using ::testing::StartsWith;
using testing::str;
using testkit::json;

const base::Context kCtx;
const base::Bytes kAD = {1, 0, 0, 0};
// An app's API key as issued: base64 of its ID and secret.
const std::string kAPIKey = "YXHjDNofKgJpoN0zMZVgQUC=";

// The security object's key, and its CBC encryption of the fixed block
// under the fixed IV as the openssl command's enc computes it.
const base::Bytes kObjectKey =
    testkit::Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Computed outside this program, so a change to the mode, the fixed block or the IV shows up as a
// different key instead of passing unnoticed. It is 32 bytes long, two AES blocks.
const base::Bytes kDerivedK =
    testkit::Unhex("5e5aaff567d7c83b71d701ef3236da6de183b438a98988b3b69144439c3b518c");

// Each test gets its own server with one security object, and kind() returns a configuration that
// works with it. Tests start from that and change just what they are about, so a failure can be
// put down to that change.
class FortanixTest : public ::testing::Test {
 protected:
  FortanixDSM kind(std::vector<std::string> endpoints) {
    FortanixDSM k;
    k.Endpoints = std::move(endpoints);
    k.KeyName = "root-seal";
    k.APIKey = kAPIKey;
    k.TLS = testing::trusting(dsm_.Roots());
    return k;
  }
  FortanixDSM kind() { return kind({dsm_.URL()}); }

  // The API is served under a path prefix, so the kind has to put its own path segments after the
  // endpoint's path. Dropping the prefix would give /sys/v1/session/auth instead of
  // /dsm/sys/v1/session/auth.
  testkit::FortanixStandIn dsm_{kAPIKey, {.Prefix = "/dsm"}};
  // Must stay below dsm_: members are initialized in the order of declaration, and the key is
  // added to a server that has to exist by then.
  const std::string kid_ = dsm_.AddKey("root-seal", kObjectKey);
};

TEST_F(FortanixTest, SealUnsealAndPrivateKey) {
  // The second case lists two refusing endpoints before the working one, and is held to the same
  // ten requests as the first: endpoints that cannot be reached must leave no trace in what the
  // server sees.
  const struct {
    std::string name;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"one endpoint", {dsm_.URL()}},
      {"three, the last up", {refusedURL(), refusedURL(), dsm_.URL()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the round before, so that the counts and indices below start from
    // zero in both cases.
    dsm_.Server().Clear();
    FortanixDSM k = kind(c.endpoints);
    EXPECT_EQ(k.Name(), "hsm:fortanix:dsm");
    const std::string plaintext = "the encoded root key";
    const base::Bytes sealed = testing::expectRoundTrip(k, plaintext, kDerivedK, kFortanixLabel);
    ASSERT_FALSE(sealed.empty());

    // Every operation logs in afresh and makes one call.
    auto reqs = dsm_.Requests();
    auto bodies = dsm_.Bodies();
    auto tokens = dsm_.Tokens();
    // Five operations of two requests each: logins sit at the even indices and the crypto call of
    // the same operation follows at the next odd one. The targets at 1, 3 and 5 show that the
    // first three are a seal, an unseal and a key derivation.
    ASSERT_EQ(reqs.size(), 10u);
    for (size_t i = 0; i < reqs.size(); i += 2) {
      EXPECT_EQ(reqs[i].Method, "POST");
      EXPECT_EQ(reqs[i].Target, "/dsm/sys/v1/session/auth");
      EXPECT_EQ(reqs[i].Get("Authorization"), "Basic " + kAPIKey);
      EXPECT_EQ(reqs[i].Get("Accept"), "application/json");
      EXPECT_EQ(reqs[i].Body, "");
      EXPECT_TRUE(inOrder(reqs[i + 1], {"Content-Type", "Accept", "Authorization"}));
      EXPECT_EQ(reqs[i + 1].Get("Content-Type"), "application/json");
      EXPECT_EQ(reqs[i + 1].Get("Accept"), "application/json");
      // Tokens are counted from the end, so ones handed out in an earlier round do not matter.
      // This round's five are the last five: for i = 4, the third operation, the index is size - 5
      // + 2.
      EXPECT_EQ(reqs[i + 1].Get("Authorization"), "Bearer " + tokens[tokens.size() - 5 + i / 2]);
    }
    EXPECT_EQ(reqs[1].Target, "/dsm/crypto/v1/encrypt");
    EXPECT_EQ(reqs[3].Target, "/dsm/crypto/v1/decrypt");
    EXPECT_EQ(reqs[5].Target, "/dsm/crypto/v1/encrypt");

    // The seal's request and its envelope.
    EXPECT_THAT(reqs[1].Body, StartsWith(R"({"key":{"name":"root-seal"},"alg":"AES","mode":"GCM",)"
                                         R"("tag_len":128,"ad":"AQAAAA==","plain":")"));
    // The data key is random, so the text comparison above stops just before it, and the key is
    // taken from the request to be checked by size and by the opening below. The "AQAAAA==" in
    // that text is base64 for the bytes 1, 0, 0, 0.
    const base::Bytes dataKey = base::DecodeBase64(bodies[1]["plain"].get<std::string>()).value();
    EXPECT_EQ(dataKey.size(), 32u);
    pellmor::kms::FortanixDSMCiphertext env;
    ASSERT_TRUE(env.ParseFromString(str(sealed)));
    EXPECT_EQ(env.cipher(), 1u);
    EXPECT_EQ(env.keyid(), kid_);
    EXPECT_EQ(env.iv().size(), 12u);
    EXPECT_EQ(env.tag().size(), 16u);
    EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44);
    // Uses the test kit's AES-GCM with the object's own key. It succeeds only if IV, tag and
    // wrapped key each went into the right envelope field and the wrapping was bound to the
    // associated data.
    EXPECT_EQ(testkit::AESGCMOpen(kObjectKey, base::AsBytes(env.iv()), base::AsBytes(env.datakey()),
                                  base::AsBytes(env.tag()), kAD),
              dataKey);

    // An ordered JSON type is needed because the bodies are compared as text; the library's
    // default type would sort the fields by name. The key is given by ID here, while the seal
    // gives it by name.
    EXPECT_EQ(reqs[3].Body,
              nlohmann::ordered_json({{"key", {{"kid", kid_}}},
                                      {"alg", "AES"},
                                      {"mode", "GCM"},
                                      {"iv", base::EncodeBase64(base::AsBytes(env.iv()))},
                                      {"tag", base::EncodeBase64(base::AsBytes(env.tag()))},
                                      {"ad", "AQAAAA=="},
                                      {"cipher", base::EncodeBase64(base::AsBytes(env.datakey()))}})
                  .dump());
    // The derivation sends neither "ad" nor "tag_len", since CBC has no associated data and no
    // tag.
    EXPECT_EQ(reqs[5].Body, R"({"key":{"name":"root-seal"},"alg":"AES","mode":"CBCNOPAD","iv":")" +
                                base::EncodeBase64(kFortanixIV) + R"(","plain":")" +
                                base::EncodeBase64(kFortanixBlock) + R"("})");
  }
}

// What each failure reads, and whether it was logged when made: the ERROR
// records of the operation, in order.
TEST_F(FortanixTest, FailuresAndWhatIsLogged) {
  // This and the next string are captured by reference in the table's lambdas, so they have to
  // live until expectFailures returns.
  const std::string refused = refusedURL();
  const std::string boom = R"({"message":"boom"})";
  using Case = testing::FailureCase<FortanixDSM, testkit::FortanixStandIn,
                                    pellmor::kms::FortanixDSMCiphertext>;
  // Each case gives its name, the operation, a change to the kind, a change to the server, the
  // error text, the log records, the number of requests and, for some unseals, a change to the
  // envelope. A text ending in "*" leaves the rest open. A login alone counts 1 and a login with
  // its crypto call 2, so "seal without key name" and "envelope without kid" expect 1: both are
  // found after the login. Missing settings expect an error but no record, except for missing
  // endpoints.
  const Case cases[] = {
      {"no endpoints",
       Op::Seal,
       [](FortanixDSM& k) { k.Endpoints.clear(); },
       nullptr,
       "fortanix: missing endpoint",
       {"fortanix: missing endpoint"},
       0},
      {"no API key",
       Op::Seal,
       [](FortanixDSM& k) { k.APIKey.clear(); },
       nullptr,
       "fortanix: missing DSM API key",
       {},
       0},
      {"API key unfit for a header",
       Op::Seal,
       [](FortanixDSM& k) { k.APIKey = "key\r\nX: y"; },
       nullptr,
       "fortanix: failed to send request: invalid header field value for \"Authorization\"",
       {"fortanix: failed to send request: invalid header field value for \"Authorization\""},
       0},
      {"login not sent",
       Op::Seal,
       [&](FortanixDSM& k) { k.Endpoints = {refused}; },
       nullptr,
       "fortanix: failed to send request: *",
       {"fortanix: failed to send request: *"},
       0},
      {"login refused",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("login", {.Status = 401, .Body = R"({"error":"bad app"})"}); },
       "fortanix: failed to login: bad app",
       {"fortanix: failed to login: bad app"},
       1},
      {"login reply not JSON",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("login", {.Body = "<html>"}); },
       "fortanix: failed to read response body: *",
       {"fortanix: failed to read response body: *"},
       1},
      {"login reply without token",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Edit("login", [](json& j) { j.erase("access_token"); }); },
       "fortanix: server response does not contain an access token",
       {"fortanix: server response does not contain an access token"},
       1},
      {"token of the wrong type",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Edit("login", [](json& j) { j["access_token"] = 7; }); },
       "fortanix: failed to read response body: cannot read number into field \"access_token\" "
       "of type string",
       {"fortanix: failed to read response body: cannot read number into field \"access_token\" "
        "of type string"},
       1},
      {"token unfit for a header",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Edit("login", [](json& j) { j["access_token"] = "t\r\nX-Evil: 1"; }); },
       "fortanix: failed to encrypt plaintext: failed to send request: invalid header field value "
       "for \"Authorization\"",
       {"fortanix: failed to encrypt plaintext: failed to send request: invalid header field value "
        "for \"Authorization\""},
       1},
      {"seal without key name",
       Op::Seal,
       [](FortanixDSM& k) { k.KeyName.clear(); },
       nullptr,
       "fortanix: missing DSM key name",
       {},
       1},
      {"encrypt fails",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 500, .Body = boom}); },
       "fortanix: failed to encrypt plaintext: boom",
       {"fortanix: failed to encrypt plaintext: boom"},
       2},
      {"encrypt answers 201",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 201, .Body = R"({"message":"created"})"}); },
       "fortanix: failed to encrypt plaintext: created",
       {"fortanix: failed to encrypt plaintext: created"},
       2},
      {"encrypt answers 204",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 204, .ContentType = ""}); },
       "fortanix: failed to encrypt plaintext: 204 No Content",
       {"fortanix: failed to encrypt plaintext: 204 No Content"},
       2},
      {"encrypt reply without kid",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Edit("encrypt", [](json& j) { j.erase("kid"); }); },
       "fortanix: server response does not contain a key ID",
       {"fortanix: server response does not contain a key ID"},
       2},
      {"encrypt reply with bad base64",
       Op::Seal,
       nullptr,
       [&](auto& s) { s.Edit("encrypt", [](json& j) { j["iv"] = "***"; }); },
       "fortanix: failed to encrypt plaintext: failed to read response body: field \"iv\": *",
       {"fortanix: failed to encrypt plaintext: failed to read response body: field \"iv\": *"},
       2},
      {"cipher 2",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: invalid ciphertext: cipher 2 not supported",
       {"hsm: invalid ciphertext: cipher 2 not supported"},
       0,
       [](auto& env) { env.set_cipher(2); }},
      {"envelope without kid",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: failed to unseal: fortanix: invalid ciphertext: missing DSM key ID",
       {},
       1,
       [](auto& env) { env.clear_keyid(); }},
      {"unseal login refused",
       Op::Unseal,
       nullptr,
       [&](auto& s) { s.Answer("login", {.Status = 403, .Body = boom}); },
       "hsm: failed to unseal: fortanix: failed to login: boom",
       {"fortanix: failed to login: boom"},
       1},
      {"altered data key",
       Op::Unseal,
       nullptr,
       nullptr,
       "hsm: failed to unseal: fortanix: failed to decrypt ciphertext: decryption failed: tag "
       "mismatch",
       {"fortanix: failed to decrypt ciphertext: decryption failed: tag mismatch"},
       2,
       [](auto& env) { env.mutable_datakey()->at(0) ^= 1; }},
      {"another data key",
       Op::Unseal,
       nullptr,
       [&](auto& s) {
         // A key of the right length but with other bytes passes the service step, so the failure
         // belongs to the local opening and its text has no "failed to unseal" in it.
         s.Edit("decrypt", [](json& j) { j["plain"] = base::EncodeBase64(base::Bytes(32, 9)); });
       },
       "hsm: failed to decrypt ciphertext: *",
       {"hsm: failed to decrypt ciphertext: *"},
       2},
      {"data key too short",
       Op::Unseal,
       nullptr,
       [&](auto& s) {
         // Half the length an AES-256 key needs. The reply itself reads well, so the refusal comes
         // when the local key is made, one step earlier than with a wrong key of 32 bytes.
         s.Edit("decrypt", [](json& j) { j["plain"] = base::EncodeBase64(base::Bytes(16, 9)); });
       },
       "hsm: failed to create key: *",
       {"hsm: failed to create key: *"},
       2},
      {"key without key name",
       Op::PrivateKey,
       [&](FortanixDSM& k) {
         // Name and endpoint are both broken. That the missing name is the one reported, with
         // nothing logged, shows that it is checked before any dialing.
         k.KeyName.clear();
         k.Endpoints = {refused};
       },
       nullptr,
       "fortanix: missing DSM key name",
       {},
       0},
      {"key without endpoints",
       Op::PrivateKey,
       [](FortanixDSM& k) { k.Endpoints.clear(); },
       nullptr,
       "fortanix: failed to generate private key: fortanix: missing endpoint",
       {"fortanix: missing endpoint"},
       0},
      {"key login refused",
       Op::PrivateKey,
       nullptr,
       [&](auto& s) { s.Answer("login", {.Status = 401, .Body = boom}); },
       "fortanix: failed to generate private key: fortanix: failed to login: boom",
       {"fortanix: failed to login: boom",
        "fortanix: failed to generate private key: fortanix: failed to login: boom"},
       1},
      {"derive fails",
       Op::PrivateKey,
       nullptr,
       [&](auto& s) { s.Answer("encrypt", {.Status = 400, .Body = boom}); },
       "fortanix: failed to generate private key: boom",
       {"fortanix: failed to generate private key: boom"},
       2},
      {"derive reply of 16 bytes",
       Op::PrivateKey,
       nullptr,
       [&](auto& s) {
         // Valid base64 of a single AES block: it is read without error and stopped by the length
         // check in PrivateKey. That error is logged once and does not get the "failed to generate
         // private key" prefix.
         s.Edit("encrypt", [](json& j) { j["cipher"] = base::EncodeBase64(base::Bytes(16, 1)); });
       },
       "fortanix: invalid ciphertext length 16",
       {"fortanix: invalid ciphertext length 16"},
       2},
  };
  // The factory builds a new kind on each call, so what one case changes in its kind does not
  // carry over to another.
  testing::expectFailures(cases, dsm_, [&] { return kind(); }, {kAPIKey});
}

// The error reader, through a refused login.
TEST_F(FortanixTest, ErrorReader) {
  // 3001 bytes in all. Cleaning turns the line feed into a space and cuts at 1024 bytes, which
  // leaves 1000 'a', the space and 23 'b' before the "...".
  const std::string longLine = std::string(1000, 'a') + "\n" + std::string(2000, 'b');
  // Replies without a ContentType of their own go out as JSON, which is why an empty body reads as
  // EOF there but falls back to the status as plain text. In the dirty text the escape byte
  // becomes a space and the invalid byte 0xff becomes U+FFFD, the bytes EF BF BD, while the
  // printable "[31m" stays.
  const testing::LoginErrorCase cases[] = {
      {"JSON message",
       {.Status = 401, .Body = R"({"message":"no such app","error":"x"})"},
       "no such app"},
      {"JSON error when message is empty",
       {.Status = 401, .Body = R"({"message":"","error":"bad app"})"},
       "bad app"},
      {"JSON without either", {.Status = 401, .Body = R"({"code":7})"}, "401 Unauthorized"},
      {"JSON null", {.Status = 401, .Body = "null"}, "401 Unauthorized"},
      {"empty body declared JSON",
       {.Status = 401, .Body = ""},
       "failed to read [401 Unauthorized] response body: EOF"},
      {"JSON of the wrong type",
       {.Status = 401, .Body = R"({"message":1})"},
       "failed to read [401 Unauthorized] response body: cannot read number into field "
       "\"message\" of type string"},
      {"broken JSON",
       {.Status = 500, .Body = "{\"message\":\"a\x01"},
       "failed to read [500 Internal Server Error] response body: *"},
      {"JSON charset",
       {.Status = 401,
        .Body = R"({"message":"m"})",
        .ContentType = "application/json; charset=utf-8"},
       "m"},
      {"plain text", {.Status = 401, .Body = "  denied\n", .ContentType = "text/plain"}, "denied"},
      {"plain text of 2000 bytes",
       {.Status = 401, .Body = "\n" + std::string(1999, 'x'), .ContentType = "text/plain"},
       std::string(511, 'x')},
      {"empty plain text",
       {.Status = 401, .Body = "", .ContentType = "text/plain"},
       "401 Unauthorized"},
      {"white space only",
       {.Status = 503, .Body = " \r\n\t ", .ContentType = ""},
       "503 Service Unavailable"},
      {"long message with a line feed",
       {.Status = 401, .Body = json{{"message", longLine}}.dump()},
       std::string(1000, 'a') + " " + std::string(23, 'b') + "..."},
      {"dirty plain text",
       {.Status = 401, .Body = "a\x1b[31mb\xff", .ContentType = "text/html"},
       "a [31mb\xEF\xBF\xBD"},
  };
  // One kind is enough for the whole table, because operations do not change it and each one logs
  // in again.
  FortanixDSM k = kind();
  // The prefix comes from the login step, so the table holds only what the error reader itself
  // produces.
  testing::expectLoginErrors(cases, k, dsm_, "fortanix: failed to login: ");
}

// A server certificate for another name is refused, with one endpoint and
// in a race, before any request.
TEST_F(FortanixTest, WrongNameCertificate) {
  // This CA is trusted by the kind built below, so the name is the only thing wrong with the
  // certificates it issues.
  testkit::CA ca("other CA");
  // Both servers present a certificate for the same foreign name, so neither can win a race
  // between the two endpoints.
  testkit::FortanixStandIn other(kAPIKey, {.Server = {.Cert = ca.Server({"other.test"}, {})}});
  testkit::FortanixStandIn second(kAPIKey, {.Server = {.Cert = ca.Server({"other.test"}, {})}});
  testing::expectWrongNameRefused(
      other, second,
      [&](std::vector<std::string> endpoints) {
        FortanixDSM k = kind(std::move(endpoints));
        // Replaces the roots set by kind(), which belong to dsm_. With those left in place the
        // unknown issuer would be enough for a refusal, and the test would say nothing about
        // names.
        k.TLS = testing::trusting(ca.Roots());
        return k;
      },
      "fortanix");
}

}  // namespace
}  // namespace ostrel::hsm
