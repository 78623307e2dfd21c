// The identity tool through the executable, with standard output a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "cmd/ostrel/run_test_util.h"
#include "hsm/key.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "mtls/private_key.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RunTool;
namespace testkit = internal::testkit;

// The tool with a home of its own.
struct IdentityTool {
  testkit::TempDir home{"ostrel-home"};
  // Starts without an HSM key, so only a test that sets one gets an HSM from the environment.
  std::map<std::string, std::optional<std::string>> env{{"VARROK_KMS_HSM_KEY", std::nullopt}};
  // fromConfig looks for .ostrel below the home directory, so a temporary one keeps the user's own
  // files out of the test.
  IdentityTool() { env["HOME"] = home.path(); }
  testing::Run run(std::vector<std::string> args) {
    args.insert(args.begin(), "identity");
    return RunTool(args, env);
  }
};

// Also checks the closing newline, which JSON output has and bare key or identity output lacks.
nlohmann::json parse(const testing::Run& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
  return nlohmann::json::parse(r.out);
}

// Makes a PUBLIC KEY block, a type that fromFile has to pass over.
std::string publicKeyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The named files need not exist, because each of these errors comes up before any file is opened.
// The last case fails in the flag parser, the others in the checks of identity().
TEST(Identity, ArgumentChecks) {
  IdentityTool t;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--config", "c.yaml", "x"}, "Error: too many arguments\n"},
      {{"--config", "c.yaml", "--key", "k"}, "Error: cannot use '--key' and '--config' flag at the same time\n"},
      {{"--config", "c.yaml", "--cert", "c"}, "Error: cannot use '--cert' and '--config' flag at the same time\n"},
      {{"--key", "k"}, "Error: no certificate file provided\n"},
      {{"--cert", "c"}, "Error: no private key file provided\n"},
      {{"a", "b"}, "Error: too many arguments\n"},
      {{"--config"}, "Error: flag needs an argument: --config\n"},
  };
  for (const Case& c : cases) {
    auto r = t.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Errors must leave standard output empty, so a script never takes an error text for a key.
    EXPECT_EQ(r.out, "");
  }
  auto help = t.run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage:\n    ostrel identity [--json] [HSM-KEY | KEY | FILE]\n"));
}

TEST(Identity, NewKeyAndItsIdentity) {
  IdentityTool t;
  auto bare = t.run({});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_THAT(bare.out, StartsWith("k4:"));
  // The prefix k4: takes 3 characters, and 33 payload bytes give 44 characters of unpadded base64,
  // 47 together.
  EXPECT_EQ(bare.out.size(), 47u) << "only the key, no newline";
  auto key = mtls::ParsePrivateKey(bare.out);
  ASSERT_TRUE(key);
  // The captured output is passed back unchanged, which works only because no newline follows the
  // key.
  auto id = t.run({bare.out});
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.out, key->Identity().String());

  auto raw = t.run({"--json"});
  EXPECT_THAT(raw.out, StartsWith("{\"key\":\"k4:")) << "compact, key first";
  auto j = parse(raw);
  ASSERT_TRUE(j.contains("key") && j.contains("identity"));
  auto again = parse(t.run({"--json", j["key"].get<std::string>()}));
  // The comparison covers the whole object, so it also proves that a key given as argument is not
  // repeated in the output.
  EXPECT_EQ(again, nlohmann::json({{"identity", j["identity"]}}));
}

TEST(Identity, KeyAndCertificateFiles) {
  IdentityTool t;
  const std::string key = *mtls::GenerateKey()->MarshalText();
  const std::string kf = t.home / "client.key", cf = t.home / "client.crt";
  auto made = parse(t.run({"--json", "--key", kf, "--cert", cf, key}));
  EXPECT_EQ(made["key"], key);
  const std::string id = made["identity"];
  EXPECT_EQ(id, mtls::ParsePrivateKey(key)->Identity().String());
  struct stat st;
  ASSERT_EQ(::stat(kf.c_str(), &st), 0);
  // writeFileMode sets the mode explicitly, so the exact comparison holds whatever umask the test
  // runs under.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The certificate, the key file and the key all give the same identity.
  EXPECT_EQ(t.run({cf}).out, id);
  EXPECT_EQ(t.run({key}).out, id);
  auto fromKeyFile = parse(t.run({"--json", kf}));
  EXPECT_EQ(fromKeyFile["identity"], id);
  // The key went from text to a PKCS #8 file and back, and must come out as the same text.
  EXPECT_EQ(fromKeyFile["key"], key);

  // Text output names the files and the re-computation.
  auto text = t.run({"--key", kf, "--cert", cf});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Your certificate: " + cf + "\nYour private key: " + kf + "\n"));
  EXPECT_THAT(text.out, HasSubstr("\n  $ ostrel identity " + cf + "\n"));

  // An unwritable certificate path leaves no key file behind.
  const std::string kf2 = t.home / "other.key";
  // The missing directory makes the certificate fail after the key file was already written, which
  // exercises the removal of the key.
  auto fail = t.run({"--key", kf2, "--cert", t.home / "no/such/dir.crt"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_THAT(fail.err, StartsWith("Error: failed to create certificate: "));
  EXPECT_FALSE(std::filesystem::exists(kf2));

  // A bad key argument is masked in the error.
  auto bad = t.run({"--key", kf2, "--cert", cf, "k4:notakeyatall"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: failed to parse API key: "));
  EXPECT_THAT(bad.err, Not(HasSubstr("notakeyatall")));
}

TEST(Identity, PEMFiles) {
  IdentityTool t;
  testkit::Cert cert = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::EC);
  const std::string certID = mtls::PeerIdentity(cert.X509.get())->String();

  // The public key comes first, so finding the certificate shows that the reader goes on past
  // blocks it does not use.
  const std::string both = t.home.Write("both.pem", publicKeyPEM(cert.Key.get()) + cert.CertPEM());
  EXPECT_EQ(t.run({both}).out, certID);
  // With only a public key in the file the reader reaches the end and reports that nothing usable
  // was found.
  const std::string pub = t.home.Write("pub.pem", publicKeyPEM(cert.Key.get()));
  auto none = t.run({pub});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: '" + pub + "' contains no valid PEM certificate or private key\n");

  struct Case {
    const char* name;
    testkit::KeyPtr key;
    std::string prefix;  // "" for unsupported
    // Length of the decoded key in bytes: a 32-byte seed for Ed25519, the full-width scalar for EC
    // (256 / 8 = 32, 384 / 8 = 48), and 33 for ML-DSA-44. It stays 0 for the unsupported types,
    // where it is not read.
    size_t payload = 0;
  } cases[] = {
      {"ed25519", testkit::NewKey(testkit::KeyKind::Ed25519), "k1:", 32},
      {"p256", testkit::NewKey(testkit::KeyKind::EC), "k2:", 32},
      {"p384", testkit::KeyPtr(EVP_EC_gen("P-384"), EVP_PKEY_free), "k2:", 48},
      {"mldsa", testkit::NewKey(testkit::KeyKind::MLDSA44), "k4:", 33},
      {"rsa", testkit::NewKey(testkit::KeyKind::RSA), ""},
      {"p224", testkit::KeyPtr(EVP_EC_gen("P-224"), EVP_PKEY_free), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    // A certificate over the same key gives an independent way to the expected identity.
    testkit::Cert k = testkit::SelfSigned(c.key, testkit::LoopbackServer());
    const std::string file = t.home.Write(std::string(c.name) + ".key", k.KeyPEM());
    auto r = t.run({file});
    if (c.prefix.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: '" + file + "' contains unsupported private key\n");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith(c.prefix));
    // Each prefix, such as k1:, is three characters long; the rest is the encoded key.
    auto payload = base::DecodeBase64URL(r.out.substr(3));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), c.payload);
    auto parsed = mtls::ParsePrivateKey(r.out);
    ASSERT_TRUE(parsed);
    // The identity from the printed key must match the one taken from the certificate, so the
    // conversion kept the same key pair.
    EXPECT_EQ(parsed->Identity().String(), mtls::PeerIdentity(k.X509.get())->String());
  }

  // A missing file named like a key is masked in the error.
  auto missing = t.run({"k4:nosuchkeyfile"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("k4:***"));
  EXPECT_THAT(missing.err, Not(HasSubstr("nosuchkeyfile")));
}

// An HSM key gives the same API key whether it is passed as argument or reaches the tool through
// the environment and a config file.
TEST(Identity, HSMKeyAndConfigGiveTheSameAdminKey) {
  IdentityTool t;
  const std::string hsmKey = hsm::GenerateKey()->String();
  auto fromKey = parse(t.run({"--json", hsmKey}));
  auto text = t.run({hsmKey});
  // Standard output is a pipe here, yet the full text appears, since the HSM key path does not
  // shorten its output off a terminal.
  EXPECT_THAT(text.out, StartsWith("Your API key for this HSM key:\n\n   " + fromKey["key"].get<std::string>() + "\n"));

  // The file names no HSM itself, so the one in the output comes from the environment variable set
  // next.
  const std::string cfg = t.home.Write("c.yaml", "version: v1\n");
  t.env["VARROK_KMS_HSM_KEY"] = hsmKey;
  auto fromConfig = parse(t.run({"--json", "--config", cfg}));
  // The config output maps each HSM name to the same key and identity object that the direct call
  // prints.
  EXPECT_EQ(fromConfig, nlohmann::json({{"hsm:varrok:soft", fromKey}}));
  auto cfgText = t.run({"--config", cfg});
  EXPECT_THAT(cfgText.out, StartsWith("Your API key for HSM hsm:varrok:soft:\n\n   " +
                                      fromKey["key"].get<std::string>() + "\n\nYour API key's identity:\n"));

  // Without any HSM only the closing lines remain.
  t.env["VARROK_KMS_HSM_KEY"] = std::nullopt;
  auto empty = t.run({"--config", cfg});
  EXPECT_EQ(empty.out,
            "The identity is not a secret and can be shared securely.\n"
            "Peers need your identity in order to verify your API key.\n");
  // A config file that cannot be read must be named in the error.
  auto unreadable = t.run({"--config", t.home / "missing.yaml"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("missing.yaml"));
}

}  // namespace
}  // namespace ostrel::cmd
