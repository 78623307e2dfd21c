/*
 * Runs the same tests over both transit kinds against a VaultStandIn, which records the requests
 * it gets and counts TLS handshakes. The fixture makes a kind that logs in with AppRole; a test
 * then changes fields before its calls and compares results, error texts and recorded requests. An
 * operation logs in anew each time, so a successful one leaves two requests, the login and then
 * the transit call, and the indexes into Requests() rest on that order. Expected errors are built
 * from the product's word or title, which is how one table serves both kinds.
 */
#include "hsm/hashicorp_vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hsm/derivation.h"
#include "hsm/error_log_test.h"
#include "hsm/kind_test.h"
#include "hsm/new_private_key.h"
#include "hsm/vault_client.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/service_crypto.h"
#include "internal/testkit/tools.h"
#include "internal/testkit/vault_stand_in.h"

namespace ostrel::hsm {
namespace {

namespace testkit = internal::testkit;
using testkit::Reply;
using testkit::VaultStandIn;
using json = nlohmann::json;
using testing::messageOf;
using testing::str;

const base::Context kCtx;

// Both transit kinds, under their product words.
struct Product {
  // The word starts the client's own errors and names the test instance, the title appears in
  // errors about the TLS files, and the name is what Name() returns.
  std::string word, title, name;
  // Makes a new object on each call, so fields changed in one test or table row do not reach
  // another.
  std::function<std::unique_ptr<vaultKind>()> make;
};
const Product kProducts[] = {
    {"hashicorp", "Hashicorp Vault", "hsm:hashicorp:vault",
     [] { return std::make_unique<HashicorpVault>(); }},
    {"openbao", "OpenBao", "hsm:openssf:openbao", [] { return std::make_unique<OpenBao>(); }},
};

// GoogleTest finds this by argument-dependent lookup and shows the word where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Product& p, std::ostream* os) { *os << p.word; }

// Holds what the tests share. GetParam() picks the product, and kind() returns a configuration
// that works as it stands, so a test only has to set the fields it is about.
class VaultTest : public ::testing::TestWithParam<Product> {
 protected:
  // A kind that logs in with AppRole at s.
  std::unique_ptr<vaultKind> kind(const VaultStandIn& s) const {
    auto v = GetParam().make();
    v->Endpoint = s.URL();
    // TransitPath and AppRolePath stay empty here, so the defaults "transit" and "approle" show up
    // in the expected targets.
    v->TransitKey = "seal-key";
    v->AppRoleID = "role-id";
    v->AppRoleSecret = "secret-id";
    v->TLS = testing::trusting(s.Roots());
    return v;
  }
  const std::string& word() const { return GetParam().word; }

  // The requests' targets, in order.
  static std::vector<std::string> targets(const VaultStandIn& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Requests()) out.push_back(r.Target);
    return out;
  }

  testing::ErrorLog log_;
};

// Follows one secret through sealing, a key rotation and unsealing, then checks that derived keys
// are repeatable, differ by context and agree with an independent HMAC computation.
TEST_P(VaultTest, SealUnsealPrivateKey) {
  VaultStandIn s;
  auto v = kind(s);
  EXPECT_EQ(v->Name(), GetParam().name);
  const std::string plaintext = "the encoded root key";
  auto sealed = v->Seal(kCtx, base::AsBytes(plaintext));
  ASSERT_TRUE(sealed) << messageOf(sealed);

  pellmor::kms::HashicorpVaultCiphertext env;
  ASSERT_TRUE(env.ParseFromString(str(*sealed)));
  EXPECT_EQ(env.cipher(), 1u);
  EXPECT_TRUE(env.datakey().starts_with("vault:v1:")) << env.datakey();
  // The local ciphertext is 44 bytes longer than what it holds: the 20 bytes of this plaintext
  // give 64.
  EXPECT_EQ(env.ciphertext().size(), plaintext.size() + 44);

  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/v1/auth/approle/login");
  EXPECT_EQ(json::parse(reqs[0].Body), json::parse(R"({"role_id":"role-id","secret_id":"secret-id"})"));
  // The login goes out without a token, since its reply is what supplies the one seen on the next
  // request.
  EXPECT_EQ(reqs[0].Get("X-Vault-Token"), "");
  EXPECT_EQ(reqs[1].Target, "/v1/transit/encrypt/seal-key");
  EXPECT_TRUE(reqs[1].Get("X-Vault-Token").starts_with("hvs."));
  EXPECT_EQ(reqs[1].Get("X-Vault-Namespace"), "");
  const json enc = json::parse(reqs[1].Body);
  // Unsealing has to present the same associated data again, which the decrypt request further
  // down is checked for.
  EXPECT_EQ(enc["associated_data"], "AQAAAA==");
  // The service is sent a 32-byte data key to wrap, not the 20-byte plaintext, which is encrypted
  // locally.
  EXPECT_EQ(testkit::FromBase64(enc["plaintext"].get<std::string>())->size(), 32u);
  // One connection for the login and the call after it.
  EXPECT_EQ(s.Handshakes(), 1u);

  // A newer key version does not disturb unsealing: the ciphertext names its own.
  s.AddVersion();
  auto opened = v->Unseal(kCtx, *sealed);
  ASSERT_TRUE(opened) << messageOf(opened);
  EXPECT_EQ(str(*opened), plaintext);
  // Requests add up until Clear: two from Seal and two from Unseal, so the decrypt call is at
  // index 3.
  reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Target, "/v1/transit/decrypt/seal-key");
  EXPECT_EQ(json::parse(reqs[3].Body),
            json({{"ciphertext", env.datakey()}, {"associated_data", "AQAAAA=="}}));

  // An altered local ciphertext is caught after the service's unwrapping.
  env.mutable_ciphertext()->back() ^= 1;
  auto altered = v->Unseal(kCtx, base::AsBytes(env.SerializeAsString()));
  EXPECT_TRUE(messageOf(altered).starts_with("hsm: failed to decrypt ciphertext: "))
      << messageOf(altered);

  // Starts the record afresh, so the three PrivateKey calls below fill indexes 0 to 5: logins at
  // 0, 2 and 4, HMAC calls at 1, 3 and 5. Index 5 thus belongs to the call with the internode
  // label.
  s.Clear();
  const std::string node(kInternodeLabel);
  auto a1 = v->PrivateKey(kCtx, {});
  auto a2 = v->PrivateKey(kCtx, {});
  auto n1 = v->PrivateKey(kCtx, base::AsBytes(node));
  ASSERT_TRUE(a1 && a2 && n1) << messageOf(a1) << messageOf(n1);
  // Keys are derived and not stored, so equal contexts must give equal identities; a changed
  // result would mean a different key after every restart.
  EXPECT_EQ(a1->Identity(), a2->Identity());
  EXPECT_NE(a1->Identity(), n1->Identity());
  reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].Target, "/v1/transit/hmac/seal-key");
  const json hmac = json::parse(reqs[5].Body);
  EXPECT_EQ(hmac["algorithm"], "sha2-256");
  // The HMAC input is a fixed label followed directly by the context bytes; an empty context
  // leaves the label alone.
  EXPECT_EQ(testkit::FromBase64(hmac["input"].get<std::string>()), "ostrel:hsm:apikey" + node);
  EXPECT_EQ(testkit::FromBase64(json::parse(reqs[1].Body)["input"].get<std::string>()),
            "ostrel:hsm:apikey");

  // The seed is the HMAC of the latest key version, as openssl computes it.
  const std::string openssl = testkit::OpenSSLCommand();
  if (openssl.empty()) GTEST_SKIP() << "no openssl command";
  // Version 2 is the latest, because AddVersion ran once after the first key, whose ciphertext
  // began with "vault:v1:".
  const auto key = s.HMACKey(2);
  const std::string cmd = "printf 'ostrel:hsm:apikey" + node + "' | " + openssl +
                          " mac -digest SHA256 -macopt hexkey:" + testkit::Hex(key) + " HMAC";
  std::string out;
  ASSERT_EQ(testkit::RunCommand(cmd, &out), 0);
  // 32 bytes print as 64 hex digits. The check admits a trailing line break and keeps the substr
  // and stoi calls below from running past short output.
  ASSERT_GE(out.size(), 64u) << out;
  std::array<uint8_t, 32> seed{};
  // Byte i comes from the two digits at 2*i: for i = 3, characters 6 and 7.
  for (size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<uint8_t>(std::stoi(out.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(newPrivateKey(seed)->Identity(), n1->Identity());
}

// Checks how the login method is chosen and where the login goes. The mounts differ from the
// defaults and the three namespaces differ from each other, so a field used in the wrong place
// changes a recorded target or header.
TEST_P(VaultTest, Logins) {
  testkit::TempDir dir;
  // The line break at the end must not reach the login body; the file row below expects the bare
  // token.
  const std::string jwtFile = dir.Write("token", "jwt.of.ostrel\r\n");
  VaultStandIn s({.TransitPath = "team/transit",
                  .TransitNamespace = "team",
                  .AppRolePath = "auth-approle",
                  .AppRoleNamespace = "admin",
                  .KubernetesPath = "k8s/cluster-1",
                  .KubernetesNamespace = "pods"});
  const struct {
    std::string name;
    std::function<void(vaultKind&)> set;
    std::string login;  // the login's target, or the error
    std::string jwt;    // the token sent
  } cases[] = {
      {"approle", [](vaultKind& v) { v.AppRolePath = "auth-approle"; v.AppRoleNamespace = "admin"; },
       "/v1/auth/auth-approle/login", ""},
      {"kubernetes token",
       [](vaultKind& v) {
         v.AppRoleSecret.clear();  // an ID without secret is ignored
         v.KubernetesRole = "ostrel";
         v.KubernetesJWT = "jwt.of.ostrel";
       },
       "/v1/auth/k8s/cluster-1/login", "jwt.of.ostrel"},
      {"kubernetes token file, line break dropped",
       [&](vaultKind& v) {
         // With neither ID nor secret left, only the Kubernetes settings remain, and the JWT field
         // holds a path instead of a token.
         v.AppRoleID.clear();
         v.AppRoleSecret.clear();
         v.KubernetesRole = "ostrel";
         v.KubernetesJWT = jwtFile;
       },
       "/v1/auth/k8s/cluster-1/login", "jwt.of.ostrel"},
      {"both configured",
       [](vaultKind& v) { v.KubernetesRole = "ostrel"; },
       word() + ": invalid auth configuration: AppRole and Kubernetes configuration are present",
       ""},
      {"role ID alone", [](vaultKind& v) { v.AppRoleSecret.clear(); },
       word() + ": no auth configuration provided", ""},
      {"missing token file",
       [&](vaultKind& v) {
         // Clearing the ID is enough to rule out AppRole, though the secret is still set. The
         // expected error then comes from reading the token file, not from choosing a method.
         v.AppRoleID.clear();
         v.KubernetesRole = "ostrel";
         v.KubernetesJWT = dir / "absent";
       },
       word() + ": failed to read kubernetes JWT: open " + (dir / "absent") +
           ": No such file or directory",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Clear();
    // A new kind for each row, so fields cleared by one row's set function are back for the next.
    auto v = kind(s);
    v->TransitPath = "team/transit";
    v->TransitNamespace = "team";
    v->KubernetesPath = "k8s/cluster-1";
    v->KubernetesNamespace = "pods";
    c.set(*v);
    auto sealed = v->Seal(kCtx, base::AsBytes(std::string_view("x")));
    // A value that does not begin with "/" is the expected error. Seal and Unseal each put their
    // own text before it, while PrivateKey returns it bare.
    if (!c.login.starts_with("/")) {
      // Every operation fails alike, before any request.
      EXPECT_EQ(messageOf(sealed), "hsm: failed to authenticate: " + c.login);
      EXPECT_EQ(messageOf(v->PrivateKey(kCtx, {})), c.login);
      pellmor::kms::HashicorpVaultCiphertext env;
      // Cipher 1 and a data key get the envelope past the local checks, so Unseal reaches the
      // login; with cipher 2 it would stop earlier with another error, as
      // EnvelopeChecksBeforeTraffic shows.
      env.set_cipher(1);
      env.set_datakey("vault:v1:AAAA");
      EXPECT_EQ(messageOf(v->Unseal(kCtx, base::AsBytes(env.SerializeAsString()))),
                "hsm: failed to unseal: " + c.login);
      EXPECT_EQ(s.Count(), 0u);
      continue;
    }
    ASSERT_TRUE(sealed) << messageOf(sealed);
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Target, c.login);
    // An empty token marks the AppRole row. Each login must carry the namespace of its own method,
    // and the transit call after it the transit namespace.
    if (!c.jwt.empty()) {
      EXPECT_EQ(reqs[0].Get("X-Vault-Namespace"), "pods");
      // Compared as text and not as parsed JSON, so member order and spacing count as well.
      EXPECT_EQ(reqs[0].Body, R"({"role":"ostrel","jwt":")" + c.jwt + R"("})");
    } else {
      EXPECT_EQ(reqs[0].Get("X-Vault-Namespace"), "admin");
    }
    // The slash inside the mount path stays a separator, unlike one in a key name, which
    // PathsAreEscaped expects as %2F.
    EXPECT_EQ(reqs[1].Target, "/v1/team/transit/encrypt/seal-key");
    EXPECT_EQ(reqs[1].Get("X-Vault-Namespace"), "team");
  }
}

// A "./" token file, read relative to the working directory, and the
// default file of the orchestrator.
TEST_P(VaultTest, KubernetesTokenPaths) {
  testkit::TempDir dir;
  // Spaces and line breaks are mixed at the end, so removing a single line break would not be
  // enough to get the expected token.
  dir.Write("sa/token", "jwt.of.ostrel\n \r\n");
  VaultStandIn s;
  auto v = kind(s);
  v->AppRoleID.clear();
  v->KubernetesRole = "ostrel";
  v->KubernetesJWT = "./sa/token";
  char cwd[4096];
  // The working directory belongs to the whole process. It is restored before the key is checked,
  // so a failed call does not leave later tests in a directory that is about to go away.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto key = v->PrivateKey(kCtx, {});
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(key) << messageOf(key);
  EXPECT_EQ(json::parse(s.Requests()[0].Body)["jwt"], "jwt.of.ostrel");

  // On a machine where the default token file exists, as inside a pod, the error for a missing
  // file cannot be expected.
  if (access(std::string(kKubernetesTokenFile).c_str(), F_OK) == 0) GTEST_SKIP();
  // An empty JWT falls back to kKubernetesTokenFile, whose path then appears in the error.
  v->KubernetesJWT.clear();
  EXPECT_EQ(messageOf(v->PrivateKey(kCtx, {})), word() + ": failed to read kubernetes JWT: open " +
                                                    std::string(kKubernetesTokenFile) +
                                                    ": No such file or directory");
}

TEST_P(VaultTest, PathsAreEscaped) {
  // Empty mounts take their defaults; a key name stays one segment.
  VaultStandIn s({.Key = "a/b?c"});
  auto v = kind(s);
  // Left as it is, the slash would split the name into two segments and the question mark would
  // start a query; escaped, they become %2F and %3F.
  v->TransitKey = "a/b?c";
  auto key = v->PrivateKey(kCtx, {});
  ASSERT_TRUE(key) << messageOf(key);
  EXPECT_EQ(targets(s), (std::vector<std::string>{"/v1/auth/approle/login",
                                                   "/v1/transit/hmac/a%2Fb%3Fc"}));

  // The second round logs in with Kubernetes and leaves KubernetesPath empty, which covers that
  // default mount too.
  VaultStandIn k8s;
  v = kind(k8s);
  v->AppRoleID.clear();
  v->KubernetesRole = "ostrel";
  v->KubernetesJWT = "jwt.of.ostrel";
  // Dot segments must be escaped as well: "/v1/../hmac/.." would normalize to "/", away from the
  // transit API.
  v->TransitPath = "..";
  v->TransitKey = "..";
  EXPECT_FALSE(v->PrivateKey(kCtx, {}));
  EXPECT_EQ(targets(k8s), (std::vector<std::string>{"/v1/auth/kubernetes/login",
                                                     "/v1/%2E%2E/hmac/%2E%2E"}));
}

// Shows that an empty key name is handled differently by Seal and PrivateKey.
TEST_P(VaultTest, TransitKeyEmpty) {
  VaultStandIn s;
  auto v = kind(s);
  v->TransitKey.clear();
  auto sealed = v->Seal(kCtx, base::AsBytes(std::string_view("x")));
  EXPECT_EQ(messageOf(sealed),
            "hsm: failed to encrypt plaintext: " + word() + ": transit key is empty");
  // Seal logs in first and notices the empty key afterwards, so the login is the only request.
  EXPECT_EQ(targets(s), std::vector<std::string>{"/v1/auth/approle/login"});
  // PrivateKey asks regardless, at a path that ends at "hmac".
  s.Clear();
  auto key = v->PrivateKey(kCtx, {});
  EXPECT_TRUE(messageOf(key).starts_with(word() + ": failed to generate private key: "))
      << messageOf(key);
  EXPECT_EQ(targets(s), (std::vector<std::string>{"/v1/auth/approle/login", "/v1/transit/hmac"}));
}

// Pins the exact error text for replies that are malformed, empty or of the wrong status. Only
// status 200 counts as success: a 201 is an error even with a ciphertext in its body. Control
// characters in the service's text become spaces, so the escape character and the line break in
// the "denied" row are both gone from the expected message. An HMAC of 31 bytes is refused because
// the seed takes 32.
TEST_P(VaultTest, ErrorReplies) {
  const std::string w = word();
  const struct {
    std::string call;
    Reply reply;
    std::string want;  // of Seal for the logins and encrypt, else of PrivateKey
  } cases[] = {
      {"encrypt", Reply{400, R"({"errors":["first","second"]})"},
       "hsm: failed to encrypt plaintext: " + w + ": failed to encrypt: first second"},
      {"encrypt", Reply{400, R"({"errors":[]})"},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to encrypt: [400 Bad Request] response body contained no error information"},
      {"encrypt", Reply{502, "<html>bad gateway</html>", "text/html"},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to encrypt: failed to read [502 Bad Gateway] response body: parse error at line "
           "1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"encrypt", Reply{201, R"({"data":{"ciphertext":"vault:v1:AAAA"}})"},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to encrypt: [201 Created] response body contained no error information"},
      {"encrypt", Reply{204, "", ""},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to encrypt: failed to read [204 No Content] response body: EOF"},
      {"encrypt", Reply{200, R"({"data":{"ciphertext":7}})", ""},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to read response body: cannot read number into field \"ciphertext\" of type "
           "string"},
      {"encrypt", Reply{200, R"({"data":{}})"},
       "hsm: failed to encrypt plaintext: " + w +
           ": failed to read response body: no ciphertext in response"},
      {"approle", Reply{403, "{\"errors\":[\"denied\\u001b[31m\\nnext\"]}"},
       "hsm: failed to authenticate: " + w + ": failed to login with approle: denied [31m next"},
      {"approle", Reply{204, "", ""},
       "hsm: failed to authenticate: " + w +
           ": failed to login with approle: failed to read [204 No Content] response body: EOF"},
      {"approle", Reply{200, R"({"auth":"token"})"},
       "hsm: failed to authenticate: " + w +
           ": failed to read approle response: cannot read string into field \"auth\" of type "
           "object"},
      {"hmac", Reply{200, R"({"data":{"hmac":"AAAA"}})"},
       w + ": HMAC checksum does not contain 'vault:' prefix"},
      {"hmac", Reply{200, R"({"data":{"hmac":"vault:AAAA"}})"},
       w + ": HMAC checksum does not contain a key version"},
      {"hmac", Reply{200, R"({"data":{"hmac":"vault:v1:not base64"}})"},
       w + ": failed to parse HMAC checksum: illegal base64 data at input byte 8"},
      {"hmac", Reply{200, json{{"data", {{"hmac", "vault:v1:" + testkit::ToBase64(std::string(31, 'x'))}}}}.dump()},
       w + ": invalid HMAC checksum length 31"},
      {"hmac", Reply{500, R"({"errors":["sealed"]})"}, w + ": failed to generate private key: sealed"},
  };
  VaultStandIn s;
  auto v = kind(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + " " + c.reply.Body);
    // Overrides of other calls would otherwise linger: a login reply left from an approle row
    // would stop the hmac rows before their own request.
    s.ClearOverrides();
    s.Override(c.call, c.reply);
    // One log per row, so the last message belongs to the call just made.
    testing::ErrorLog log;
    // PrivateKey is the operation that asks for an HMAC; the login and encrypt rows go through
    // Seal.
    const std::string got = c.call == "hmac"
                                ? messageOf(v->PrivateKey(kCtx, {}))
                                : messageOf(v->Seal(kCtx, base::AsBytes(std::string_view("x"))));
    EXPECT_EQ(got, c.want);
    // The request-level error is logged as returned, cleaned alike.
    auto logged = log.Messages();
    ASSERT_FALSE(logged.empty());
    // Seal adds its "hsm: failed to ..." prefix after logging, so the logged text is only the end
    // of what the caller gets.
    EXPECT_TRUE(c.want.ends_with(logged.back())) << logged.back();
  }
  s.ClearOverrides();
  s.Override("decrypt", Reply{400, R"({"errors":["cipher: message authentication failed"]})"});
  VaultStandIn fresh;
  auto sealed = kind(fresh)->Seal(kCtx, base::AsBytes(std::string_view("x")));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      messageOf(v->Unseal(kCtx, *sealed)),
      "hsm: failed to unseal: " + w + ": failed to decrypt: cipher: message authentication failed");
}

// An error body is read up to 1,000,000 bytes; a connection whose body was
// left unread is closed, one read to its end serves the next request.
TEST_P(VaultTest, ErrorBodyLimit) {
  VaultStandIn s;
  // Takes the client apart and calls dial, login and encrypt by hand, because the kind's own
  // operations each make a new client, and connection reuse between requests would not show.
  vaultClient c = *kind(s)->newClient();
  auto client = dial(kCtx, c.Product, c.TLS, std::span(&c.Endpoint, 1));
  ASSERT_TRUE(client) << messageOf(client);
  auto token = c.login(kCtx, **client);
  ASSERT_TRUE(token);
  const std::array<uint8_t, 4> ad{1, 0, 0, 0};
  const std::array<uint8_t, 32> dataKey{};

  s.Override("encrypt", Reply{400, R"({"errors":["small"]})"});
  EXPECT_EQ(messageOf(c.encrypt(kCtx, **client, *token, dataKey, ad)),
            word() + ": failed to encrypt: small");
  // The short error body was read to its end, so the login and this call share one connection.
  EXPECT_EQ(s.Handshakes(), 1u);
  // Three million letters put the body well over the limit. The parser gets 1,000,000 bytes, ends
  // inside the string and reports the column after them, 1000001.
  s.Override("encrypt", Reply{400, "{\"errors\":[\"" + std::string(3'000'000, 'a') + "\"]}"});
  // Cut at the limit, and the service's text cut in the error.
  const std::string big = messageOf(c.encrypt(kCtx, **client, *token, dataKey, ad));
  EXPECT_TRUE(big.starts_with(word() + ": failed to encrypt: failed to read [400 Bad Request] "
                                       "response body: parse error at line 1, column 1000001: "))
      << big.substr(0, 200);
  // The message stays short although a million bytes were read, so a large reply cannot flood the
  // error or the log.
  EXPECT_LT(big.size(), 1200u);
  // Still one handshake, since the oversized reply came over the first connection; its closing
  // shows only when the next request has to dial again.
  EXPECT_EQ(s.Handshakes(), 1u);
  s.ClearOverrides();
  auto wrapped = c.encrypt(kCtx, **client, *token, dataKey, ad);
  ASSERT_TRUE(wrapped) << messageOf(wrapped);
  EXPECT_EQ(s.Handshakes(), 2u);
  // One login and three encrypt calls: the new connection is opened with the same token, without a
  // second login.
  EXPECT_EQ(s.Count(), 4u);
}

// Walks the client certificate through its stages: certificate without key, chain without
// intermediate, full chain in the wrong order, and an empty file.
TEST_P(VaultTest, ClientCertificates) {
  testkit::TempDir dir;
  testkit::CA root("client root");
  testkit::CA inter = root.Intermediate("client intermediate");
  testkit::Cert leaf = inter.Client("ostrel node");
  VaultStandIn::Options opts;
  // The server knows only the root, so the client itself has to send the intermediate along with
  // its leaf.
  opts.Server.ClientCAs = root.Roots();
  VaultStandIn s(opts);

  auto v = kind(s);
  const std::string title = GetParam().title;
  v->TLSClientCertificate = dir.Write("c.crt", testkit::PEM({leaf.X509}));
  // A certificate path alone is an error from newClient, raised before any connection.
  EXPECT_EQ(messageOf(v->PrivateKey(kCtx, {})), "hsm: missing TLS private key for " + title);
  // From here on the files change under the same paths while v stays as it is, so each new outcome
  // shows that the files were read again.
  v->TLSClientKey = dir.Write("c.key", leaf.KeyPEM());
  // Without the intermediate the stand-in cannot verify the chain.
  EXPECT_FALSE(v->PrivateKey(kCtx, {}));
  // Neither the missing key nor the incomplete chain let a request through, not even the login.
  EXPECT_EQ(s.Count(), 0u);
  // Listed intermediate first: loaded leaf first, and verified.
  dir.Write("c.crt", testkit::PEM({inter.Self().X509, leaf.X509}));
  auto key = v->PrivateKey(kCtx, {});
  ASSERT_TRUE(key) << messageOf(key);
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ClientKey, leaf.PublicKeyDER());

  // Files are read on every call.
  dir.Write("c.crt", "");
  EXPECT_TRUE(messageOf(v->Seal(kCtx, base::AsBytes(std::string_view("x"))))
                  .starts_with("hsm: failed to load TLS client certificate for " + title + ": "));
}

TEST_P(VaultTest, RefusesWrongServerName) {
  testkit::CA ca;
  VaultStandIn s({.Server = {.Cert = ca.Server({"other.test"}, {})}});
  auto v = kind(s);
  v->TLS = testing::trusting(ca.Roots());
  auto sealed = v->Seal(kCtx, base::AsBytes(std::string_view("x")));
  EXPECT_TRUE(messageOf(sealed).starts_with("hsm: failed to authenticate: " + word() +
                                            ": failed to login with approle: "))
      << messageOf(sealed);
  // The handshake fails before the login is sent, so the role's secret never reaches a server with
  // the wrong name.
  EXPECT_EQ(s.Count(), 0u);
}

// Checks that faults visible in the input or the configuration are reported without contacting the
// service.
TEST_P(VaultTest, EnvelopeChecksBeforeTraffic) {
  VaultStandIn s;
  auto v = kind(s);
  pellmor::kms::HashicorpVaultCiphertext env;
  env.set_cipher(2);
  env.set_datakey("vault:v1:AAAA");
  EXPECT_EQ(messageOf(v->Unseal(kCtx, base::AsBytes(env.SerializeAsString()))),
            "hsm: invalid ciphertext: cipher 2 not supported");
  EXPECT_TRUE(messageOf(v->Unseal(kCtx, base::AsBytes(std::string_view("\x0a\xff"))))
                  .starts_with("hsm: failed to decode ciphertext: "));
  // Counting handshakes is stricter than counting requests: it shows that no TLS connection was
  // completed either.
  EXPECT_EQ(s.Handshakes(), 0u);
  // The endpoint is checked when an operation runs and not when the field is set, so clearing it
  // surfaces as an error of PrivateKey.
  v->Endpoint.clear();
  EXPECT_EQ(messageOf(v->PrivateKey(kCtx, {})), word() + ": empty endpoint");
}

// GoogleTest allows only letters, digits and underscores in these suffixes and needs them to be
// unique; a new product's word has to keep to that.
INSTANTIATE_TEST_SUITE_P(Kinds, VaultTest, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return info.param.word; });

}  // namespace
}  // namespace ostrel::hsm
