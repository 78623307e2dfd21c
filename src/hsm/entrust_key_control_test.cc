#include "hsm/entrust_key_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/kind_test.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/entrust_stand_in.h"
#include "internal/testkit/tools.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using testkit::EntrustStandIn;
using testkit::Reply;
using json = nlohmann::json;
using testing::messageOf;
using testing::str;

const base::Context kCtx;
const std::string kGuid = "5c0a6c52-9f7e-4c1b-b8c2-2f0b2f6c0d11";

EntrustKeyControl kind(const EntrustStandIn& s) {
  EntrustKeyControl e;
  e.Endpoint = s.URL();
  e.VaultID = "vault-1";
  e.KeyName = "seal-key";
  e.Username = "ostrel";
  e.Password = "pass word";
  e.TLS = testing::trusting(s.Roots());
  return e;
}

std::vector<std::string> targets(const EntrustStandIn& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) out.push_back(r.Method + " " + r.Target);
  return out;
}

TEST(EntrustTest, SealUnsealPrivateKey) {
  testing::ErrorLog log;
  EntrustStandIn s;
  EntrustKeyControl e = kind(s);
  EXPECT_EQ(e.Name(), "hsm:entrust:keycontrol");
  const std::string plaintext = "the encoded root key";
  auto sealed = e.Seal(kCtx, base::AsBytes(plaintext));
  ASSERT_TRUE(sealed) << messageOf(sealed);

  pellmor::kms::EntrustKeyControlCiphertext env;
  ASSERT_TRUE(env.ParseFromString(str(*sealed)));
  EXPECT_EQ(env.cipher(), 1u);
  EXPECT_EQ(env.id(), kGuid);
  EXPECT_EQ(env.nonce().size(), 12u);
  EXPECT_EQ(env.datakey().size(), 32u + 16u);
  EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44);

  EXPECT_EQ(targets(s), (std::vector<std::string>{"POST /token/1.0/Login/vault-1/",
                                                   "GET /token/1.0/keys/?name=seal-key",
                                                   "POST /token/1.0/encrypt/"}));
  auto reqs = s.Requests();
  EXPECT_EQ(reqs[0].Body, R"({"username":"ostrel","password":"pass word"})");
  EXPECT_EQ(reqs[0].Get("X-Token-Auth"), "");
  const std::string token = reqs[1].Get("X-Token-Auth");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(reqs[2].Get("X-Token-Auth"), token);
  const json enc = json::parse(reqs[2].Body);
  EXPECT_EQ(enc["keyGuid"], kGuid);
  EXPECT_EQ(enc["aad"], "AQAAAA==");
  EXPECT_EQ(enc["mode"], "AES_GCM");

  // The data key is the service's AES-GCM unwrapping, as openssl has it too.
  s.Clear();
  auto opened = e.Unseal(kCtx, *sealed);
  ASSERT_TRUE(opened) << messageOf(opened);
  EXPECT_EQ(str(*opened), plaintext);
  // No lookup: the stored GUID is used.
  EXPECT_EQ(targets(s), (std::vector<std::string>{"POST /token/1.0/Login/vault-1/",
                                                   "POST /token/1.0/decrypt/"}));
  EXPECT_EQ(json::parse(s.Requests()[1].Body),
            json({{"keyGuid", kGuid},
                  {"aad", "AQAAAA=="},
                  {"iv", testkit::ToBase64(env.nonce())},
                  {"data", testkit::ToBase64(env.datakey())},
                  {"mode", "AES_GCM"}}));

  s.Clear();
  const std::string node(kInternodeLabel);
  auto a1 = e.PrivateKey(kCtx, {});
  auto a2 = e.PrivateKey(kCtx, {});
  auto n1 = e.PrivateKey(kCtx, base::AsBytes(node));
  ASSERT_TRUE(a1 && a2 && n1) << messageOf(a1);
  EXPECT_EQ(a1->Identity(), a2->Identity());
  EXPECT_NE(a1->Identity(), n1->Identity());
  EXPECT_EQ(json::parse(s.Requests()[2].Body),
            json({{"keyGuid", kGuid}, {"data", testkit::ToBase64(str(kEntrustBlock))}, {"mode", "AES_ECB"}}));
  EXPECT_TRUE(log.Messages().empty());

  // K is the AES-256-ECB encryption of the fixed block, as openssl computes it.
  const std::string openssl = testkit::OpenSSLCommand();
  if (openssl.empty()) GTEST_SKIP() << "no openssl command";
  std::string k;
  ASSERT_EQ(
      testkit::RunCommand("printf '" + testkit::PrintfEscaped(kEntrustBlock) + "' | " + openssl +
                              " enc -aes-256-ecb -nopad -K " + testkit::Hex(s.KeyOf(kGuid)),
                          &k),
      0);
  ASSERT_EQ(k.size(), 16u);
  auto want = derivePrivateKey(base::AsBytes(k), kEntrustLabel, base::AsBytes(node));
  ASSERT_TRUE(want);
  EXPECT_EQ(want->Identity(), n1->Identity());
}

TEST(EntrustTest, KeyLookup) {
  const std::string other = "0f7c1e0a-1111-4c1b-b8c2-2f0b2f6c0d99";
  const struct {
    std::string name;
    std::vector<EntrustStandIn::Entry> items, keys;
    std::string keyName;
    std::string want;  // the GUID sealed under, or the error
    std::string query;
  } cases[] = {
      {"items", {{kGuid, "seal-key"}}, {}, "seal-key", kGuid, "name=seal-key"},
      {"keys only", {{other, "Seal-Key"}}, {{kGuid, "seal-key"}}, "seal-key", kGuid, "name=seal-key"},
      {"items before keys", {{other, "x"}, {kGuid, "seal-key"}}, {{other, "seal-key"}}, "seal-key",
       kGuid, "name=seal-key"},
      {"nowhere", {{kGuid, "seal-key2"}}, {{other, "Seal-key"}}, "seal-key",
       "entrust: no key ID for key name seal-key found", "name=seal-key"},
      {"escaped name", {{kGuid, "root key&v=2"}}, {}, "root key&v=2", kGuid, "name=root+key%26v%3D2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntrustStandIn s({.Items = c.items, .Keys = c.keys});
    EntrustKeyControl e = kind(s);
    e.KeyName = c.keyName;
    auto sealed = e.Seal(kCtx, base::AsBytes(std::string_view("x")));
    auto reqs = s.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Target, "/token/1.0/keys/?" + c.query);
    if (!sealed) {
      EXPECT_EQ(sealed.error().Message(), c.want);
      continue;
    }
    pellmor::kms::EntrustKeyControlCiphertext env;
    ASSERT_TRUE(env.ParseFromString(str(*sealed)));
    EXPECT_EQ(env.id(), c.want);
    EXPECT_TRUE(e.Unseal(kCtx, *sealed));
  }
}

TEST(EntrustTest, EmptyVaultID) {
  EntrustStandIn s({.VaultID = ""});
  EntrustKeyControl e = kind(s);
  e.VaultID.clear();
  auto key = e.PrivateKey(kCtx, {});
  ASSERT_TRUE(key) << messageOf(key);
  EXPECT_EQ(targets(s)[0], "POST /token/1.0/Login/");
  // A VaultID is one segment.
  EntrustStandIn odd({.VaultID = "a%2F..%3Fb"});
  e = kind(odd);
  e.VaultID = "a/..?b";
  EXPECT_TRUE(e.PrivateKey(kCtx, {})) << messageOf(e.PrivateKey(kCtx, {}));
}

TEST(EntrustTest, ErrorReplies) {
  const struct {
    std::string call;
    Reply reply;
    std::string want;  // of Seal, or of PrivateKey for "ecb"
  } cases[] = {
      {"login", Reply{401, R"({"error":"invalid credentials\u001b[0m\nretry"})"},
       "entrust: failed to login: invalid credentials [0m retry"},
      {"login", Reply{401, R"({"error":""})"}, "entrust: failed to login: 401 Unauthorized"},
      {"login", Reply{401, "denied", "text/plain"},
       "entrust: failed to login: failed to read [401 Unauthorized] response body: parse error at "
       "line 1, column 1: syntax error while parsing value - invalid literal; last read: 'd'"},
      {"login", Reply{204, "", ""},
       "entrust: failed to login: failed to read [204 No Content] response body: EOF"},
      {"login", Reply{200, R"({"access_token":5})"},
       "entrust: failed to read response body: cannot read number into field \"access_token\" of "
       "type string"},
      {"keys", Reply{403, R"({"error":"forbidden"})"}, "entrust: failed to lookup key ID: forbidden"},
      {"keys", Reply{200, R"({"items":{"guid":"x"}})"},
       "entrust: failed to read response body: cannot read object into field \"items\" of type "
       "list"},
      {"encrypt", Reply{201, R"({"iv":"AAAA","data":"AAAA"})"},
       "entrust: failed to encrypt plaintext: 201 Created"},
      {"encrypt", Reply{200, R"({"iv":"AAAA","data":"**"})"},
       "entrust: failed to read response body: field \"data\": illegal base64 data at input byte 0"},
      {"encrypt", Reply{200, R"({"iv":"AAAA"})"},
       "entrust: failed to read response body: no ciphertext in response"},
      {"ecb", Reply{500, R"({"error":"hsm offline"})"}, "entrust: failed to generate private key: hsm offline"},
      {"ecb", Reply{200, json{{"data", testkit::ToBase64(std::string(32, 'k'))}}.dump()},
       "entrust: invalid ciphertext length 32"},
  };
  EntrustStandIn s;
  EntrustKeyControl e = kind(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.reply.Body);
    s.ClearOverrides();
    s.Override(c.call, c.reply);
    testing::ErrorLog log;
    auto got = c.call == "ecb" ? messageOf(e.PrivateKey(kCtx, {}))
                               : messageOf(e.Seal(kCtx, base::AsBytes(std::string_view("x"))));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.want});
  }

  s.ClearOverrides();
  auto sealed = e.Seal(kCtx, base::AsBytes(std::string_view("x")));
  ASSERT_TRUE(sealed);
  s.Override("decrypt", Reply{400, R"({"error":"decryption failed"})"});
  EXPECT_EQ(messageOf(e.Unseal(kCtx, *sealed)),
            "hsm: failed to unseal: entrust: failed to decrypt ciphertext: decryption failed");
  s.Override("login", Reply{401, R"({"error":"locked"})"});
  EXPECT_EQ(messageOf(e.Unseal(kCtx, *sealed)),
            "hsm: failed to unseal: entrust: failed to login: locked");
}

// The lookup is read up to 10,000,000 bytes, every other reply up to
// 1,000,000.
TEST(EntrustTest, ReadLimits) {
  EntrustStandIn s;
  EntrustKeyControl e = kind(s);
  const std::string pad(2'000'000, 'x');
  s.Override("keys", Reply{200, json{{"aaa", pad}, {"items", {{{"guid", kGuid}, {"name", "seal-key"}}}}}.dump()});
  auto sealed = e.Seal(kCtx, base::AsBytes(std::string_view("x")));
  EXPECT_TRUE(sealed) << messageOf(sealed);
  s.Override("login", Reply{200, json{{"aaa", pad}, {"access_token", "t"}}.dump()});
  const std::string err = messageOf(e.Seal(kCtx, base::AsBytes(std::string_view("x"))));
  EXPECT_TRUE(err.starts_with("entrust: failed to read response body: parse error at line 1, column "
                              "1000001: "))
      << err.substr(0, 200);
}

TEST(EntrustTest, RefusesWrongServerName) {
  testkit::CA ca;
  EntrustStandIn s({.Server = {.Cert = ca.Server({"other.test"}, {})}});
  EntrustKeyControl e = kind(s);
  e.TLS = testing::trusting(ca.Roots());
  auto key = e.PrivateKey(kCtx, {});
  EXPECT_TRUE(messageOf(key).starts_with("entrust: failed to send request: ")) << messageOf(key);
  EXPECT_TRUE(s.Requests().empty());
}

TEST(EntrustTest, EnvelopeChecksBeforeTraffic) {
  EntrustStandIn s;
  EntrustKeyControl e = kind(s);
  pellmor::kms::EntrustKeyControlCiphertext env;
  env.set_cipher(2);
  env.set_id(kGuid);
  EXPECT_EQ(messageOf(e.Unseal(kCtx, base::AsBytes(env.SerializeAsString()))),
            "hsm: invalid ciphertext: cipher 2 not supported");
  EXPECT_TRUE(s.Requests().empty());
}

}  // namespace
}  // namespace ostrel::hsm
