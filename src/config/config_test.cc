/*
 * Feeds small YAML texts to Parse, and one file to ReadFile, then checks the Config that comes
 * back, the error text or the logged warnings. Most tests walk a table of inputs with the error
 * expected for each. The fixture resets two pieces of process-wide state around each test: the
 * VARROK_KMS_HSM_KEY variable, which adds an HSM to the result, and the default logger, to which
 * it attaches a collector of warnings. Because that state is shared by the whole process, these
 * tests must not run side by side in threads.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/os_error.h"
#include "hsm/fortanix_dsm.h"
#include "hsm/hashicorp_vault.h"
#include "hsm/key.h"
#include "hsm/ostrel.h"
#include "hsm/thales_cipher_trust_manager.h"
#include "internal/log/handler.h"
#include "internal/log/logger.h"
#include "mtls/private_key.h"

namespace ostrel::config {
namespace {

// Collects the WARN records of the process's logger while it lives.
class Warnings final : public internal::log::Handler {
 public:
  // Errors rank above WARN and are let through too, so a test that compares the whole list also
  // proves that nothing worse was logged.
  bool Enabled(internal::log::Level level) const override { return level >= internal::log::LevelWarn; }
  // Keeps the message alone; level and attributes are dropped, so tests can compare plain strings.
  // The empty error reports success to the logger.
  base::Error Handle(const internal::log::Record& r) override {
    std::lock_guard lock(mu_);
    got_.push_back(r.Message);
    return {};
  }
  // Returns a copy made under the lock. The list is not cleared by reading, so a test that parses
  // several times sees the warnings of its earlier parses as well.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Guards got_, since records may be handled on another thread than the one that calls Got.
  std::mutex mu_;
  std::vector<std::string> got_;
};

class ConfigTest : public ::testing::Test {
 protected:
  // The variable is cleared before the test as well as after it: a value inherited from the shell
  // would add a software key to the HSMs and break the checks on their number.
  void SetUp() override {
    ::unsetenv("VARROK_KMS_HSM_KEY");
    warnings_ = std::make_shared<Warnings>();
    internal::log::Default().Add(warnings_);
    // A fresh valid key for each test, so no API key has to stand in the test data; withKey puts
    // it into the YAML.
    apiKey_ = mtls::GenerateKey().value().String();
  }
  void TearDown() override {
    // Removal goes by address. The fixture still holds its shared_ptr here, so the pointer is
    // valid, and without this step the logger would keep collecting into a finished test's
    // handler.
    internal::log::Default().Remove(warnings_.get());
    ::unsetenv("VARROK_KMS_HSM_KEY");
  }
  // Replaces each "@APIKEY@" marker, 8 characters long, with the generated key. The search
  // restarts from the front after a replacement and ends when no marker is left; text without a
  // marker comes back unchanged.
  std::string withKey(std::string yaml) {
    for (size_t p; (p = yaml.find("@APIKEY@")) != std::string::npos;) yaml.replace(p, 8, apiKey_);
    return yaml;
  }
  std::shared_ptr<Warnings> warnings_;
  std::string apiKey_;
};

TEST_F(ConfigTest, VersionProbe) {
  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"", "config: invalid config format"},
      {"version: v1\n---\nversion: v1\n", "config: invalid config format"},
      {"address: x\n", "config file contains no version"},
      {"- a\n", "config file contains no version"},
      {"version: v2\n", "invalid server config version 'v2'"},
      {"version: 1\n", "invalid server config version '1'"},
      {"version: V1\n", "invalid server config version 'V1'"},
      // Nothing but the version is looked at first: foreign keys do not matter.
      {"version: v0\nfoo: {bar: 1}\n", "invalid server config version 'v0'"},
      {"version: [v1]\n", "config: invalid version at line '1'"},
      {"address: x\nversion:\n  v: 1\n", "config: invalid version at line '3'"},
      {"\"version\": v1\n", "config: invalid version at line '1'"},
  };
  for (auto& c : cases) {
    auto cfg = Parse(c.yaml);
    // Stops at the first text that is wrongly accepted, so error() is asked only of a failed
    // result.
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.err) << c.yaml;
  }
}

// Shows the defaults of the smallest valid file, then how the environment alone changes the result
// for the same text.
TEST_F(ConfigTest, VersionOnly) {
  auto cfg = Parse("version: v1\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Addr, "");
  EXPECT_EQ(cfg->Admin, mtls::Identity{});
  EXPECT_EQ(cfg->Heartbeat, base::Duration(0));
  EXPECT_EQ(cfg->MinWriteQuorum, 0);
  EXPECT_FALSE(cfg->TLS);
  EXPECT_TRUE(cfg->HSMs.empty());

  // The key's text form goes into the environment, and the HSM built from it must carry the same
  // name as the key it came from.
  auto key = hsm::GenerateKey().value();
  ::setenv("VARROK_KMS_HSM_KEY", key.String().c_str(), 1);
  cfg = Parse("version: v1\n");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->HSMs.size(), 1u);
  EXPECT_EQ(cfg->HSMs[0]->Name(), key.Name());

  ::setenv("VARROK_KMS_HSM_KEY", "", 1);
  // A variable that is set but empty is not the same as an unset one: it is parsed as a key and
  // refused, where the unset variable above gave an empty HSM list.
  cfg = Parse("version: v1\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "config: invalid HSM key in VARROK_KMS_HSM_KEY: hsm: invalid key: missing 'hsm:' prefix");
}

TEST_F(ConfigTest, SchemaErrorsNameTheLineAndKey) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"version: v1\nadress: x\n", "config: line 2: unknown field 'adress' in 'config'"},
      {"version: v1\ntls:\n  certs:\n    - key: k\n      crt: c\n", "config: line 5: unknown field 'crt' in 'tls.certs'"},
      {"version: v1\naddress: a\naddress: b\n", "config: line 3: key 'address' already set in 'config' at line 2"},
      // A repeated key three levels deep.
      {"version: v1\nhsm:\n  hashicorp:\n    vault:\n      server: a\n      server: b\n",
       "config: line 6: key 'server' already set in 'hsm.hashicorp.vault' at line 5"},
      {"version: v1\nheartbeat: 500\n",
       "config: line 2: invalid heartbeat: a duration text such as \"500ms\" is required"},
      {"version: v1\nheartbeat: soon\n", "config: line 2: invalid heartbeat: time: invalid duration \"soon\""},
      {"version: v1\nmin_write_quorum: many\n", "config: line 2: min_write_quorum must be an integer"},
      {"version: v1\nmin_write_quorum: -1\n", "config: min_write_quorum must not be negative"},
      {"version: v1\naddress: [a]\n", "config: line 2: 'address' in 'config' must be a text, not YAML type 2"},
      {"version: v1\ntls: x\n", "config: line 2: 'tls' must be a mapping, not YAML type 8"},
      {"version: v1\nhsm:\n  fortanix:\n    dsm:\n      server: {a: b}\n",
       "config: line 5: 'server' in 'hsm.fortanix.dsm': unexpected YAML type: 4"},
      {"version: v1\nadmin:\n  identity: h1:nope\n", "invalid admin identity: "},
      {"version: v1\nversion: v1\n", "config: line 2: key 'version' already set in 'config' at line 1"},
      {"version: v1\na: [\n", "yaml-cpp: error at line"},
  };
  for (auto& c : cases) {
    auto cfg = Parse(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    // Only the beginning is compared, because some messages go on with text from the identity
    // parser or from yaml-cpp that this test does not fix.
    EXPECT_TRUE(cfg.error().Message().starts_with(c.want)) << c.yaml << "\n" << cfg.error().Message();
  }
}

// Reads a file that fills many sections at once and follows the values into the Config and into
// the concrete HSM types.
TEST_F(ConfigTest, FullFileInFixedOrder) {
  // A file that cannot be opened is not reported here: the text stays empty and Parse then fails
  // with the invalid format error.
  std::ifstream in(std::string(OSTREL_TESTDATA_DIR) + "/full.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto key = hsm::GenerateKey().value();
  ::setenv("VARROK_KMS_HSM_KEY", key.String().c_str(), 1);
  auto cfg = Parse(withKey(ss.str()));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Addr, "0.0.0.0:7373");
  // Durations compare by length of time, whatever unit each side counts in.
  EXPECT_EQ(cfg->Heartbeat, std::chrono::milliseconds(750));
  EXPECT_EQ(cfg->MinWriteQuorum, 2);
  ASSERT_TRUE(cfg->TLS);
  ASSERT_EQ(cfg->TLS->Certificates.size(), 2u);
  EXPECT_EQ(cfg->TLS->Certificates[0].PrivateKey, "./private.key");
  EXPECT_EQ(cfg->TLS->Certificates[1].Certificate, "./old.crt");
  EXPECT_EQ(cfg->TLS->Certificates[1].Password, "secret");
  EXPECT_EQ(cfg->TLS->RootCAs, "./CAs");
  // The whole list is compared, so the certificate with a password must give this one warning and
  // the other certificate none.
  EXPECT_EQ(warnings_->Got(), std::vector<std::string>{
      "password encrypted private keys are deprecated. Consider using a plain private key for ./old.key"});

  std::vector<std::string> names;
  for (auto& h : cfg->HSMs) names.push_back(h->Name());
  // The names stand in the order the HSMs were added, with the software key from the environment
  // last. The casts below rely on these positions.
  EXPECT_EQ(names, (std::vector<std::string>{"hsm:varrok:ostrel", "hsm:hashicorp:vault",
                                             "hsm:thales:ciphertrust", key.Name()}));
  // The pointer form of dynamic_cast gives null for another kind of HSM, so the assertion after it
  // stops the test before the fields are read.
  auto* o = dynamic_cast<hsm::Ostrel*>(cfg->HSMs[0].get());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Endpoints, std::vector<std::string>{"https://10.1.2.3:7373"});
  EXPECT_EQ(o->Enclave, "hsm");
  EXPECT_EQ(o->Key, "root");
  // Compares with the fixture's key, which shows that the text put in by withKey came through
  // parsing unchanged.
  EXPECT_EQ(o->APIKey->String(), apiKey_);
  auto* v = dynamic_cast<hsm::HashicorpVault*>(cfg->HSMs[1].get());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Endpoint, "https://127.0.0.1:8200");
  EXPECT_EQ(v->TransitPath, "team/transit");
  EXPECT_EQ(v->TransitKey, "k");
  EXPECT_EQ(v->AppRoleID, "role");
  EXPECT_EQ(v->KubernetesRole, "");  // an absent sub-section leaves its fields empty
  EXPECT_EQ(v->TLSClientKey, "");
  auto* t = dynamic_cast<hsm::ThalesCipherTrustManager*>(cfg->HSMs[2].get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Endpoints.size(), 2u);
  EXPECT_EQ(t->ClientID, "c");
  EXPECT_EQ(t->TLSClientCertificate, "./ctm.crt");
  EXPECT_EQ(t->TLSClientKey, "./ctm.key");
}

// Each case supplies one field more than the last, which fixes the order of the checks: server,
// enclave, key, credentials, then the private key itself. An "auth:" without a value counts as
// missing credentials, while "auth: {}" counts as present and fails later, on its empty key.
TEST_F(ConfigTest, InClusterSection) {
  struct Case {
    std::string hsm, err;
  } cases[] = {
      {"  varrok:\n    ostrel:\n      enclave: e\n", "config: missing Ostrel server endpoints"},
      {"  varrok:\n    ostrel:\n      server: a\n", "config: missing Ostrel enclave"},
      {"  varrok:\n    ostrel:\n      server: a\n      enclave: e\n", "config: missing Ostrel key"},
      {"  varrok:\n    ostrel:\n      server: a\n      enclave: e\n      key: k\n",
       "config: missing Ostrel authentication credentials"},
      {"  varrok:\n    ostrel:\n      server: a\n      enclave: e\n      key: k\n      auth:\n",
       "config: missing Ostrel authentication credentials"},
      {"  varrok:\n    ostrel:\n      server: a\n      enclave: e\n      key: k\n      auth: {}\n",
       "config: invalid private key for Ostrel: "},
      {"  varrok:\n    ostrel:\n      server: a\n      enclave: e\n      key: k\n      auth:\n        key: \"\"\n",
       "config: invalid private key for Ostrel: "},
  };
  for (auto& c : cases) {
    // The case texts are indented by two spaces so that they fall under "hsm:".
    auto cfg = Parse("version: v1\nhsm:\n" + c.hsm);
    ASSERT_FALSE(cfg) << c.hsm;
    EXPECT_TRUE(cfg.error().Message().starts_with(c.err)) << c.hsm << "\n" << cfg.error().Message();
  }

  // Indented by six spaces so that the same text fits below "ostrel:" at two spaces and at four:
  // YAML only asks that children stand deeper than their parent.
  const std::string section = "      server: [a, b]\n      enclave: e\n      key: k\n      auth:\n        key: @APIKEY@\n";
  auto old = Parse(withKey("version: v1\nhsm:\n  ostrel:\n" + section));
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_EQ(old->HSMs.size(), 1u);
  // The reference form of dynamic_cast throws for another kind of HSM, which fails the test
  // without a separate check.
  EXPECT_EQ(dynamic_cast<hsm::Ostrel&>(*old->HSMs[0]).Endpoints, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(warnings_->Got(), std::vector<std::string>{
      "The 'ostrel:' configuration section is deprecated and will be removed. Use 'varrok: ostrel:'"});

  // The old section holds nothing but a server, which would fail as a missing enclave if it were
  // checked. Success here proves that it is skipped and not merged with the new one.
  auto both = Parse(withKey("version: v1\nhsm:\n  ostrel:\n      server: old\n  varrok:\n    ostrel:\n" + section));
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_EQ(both->HSMs.size(), 1u);
  EXPECT_EQ(dynamic_cast<hsm::Ostrel&>(*both->HSMs[0]).Endpoints, (std::vector<std::string>{"a", "b"}));
  // The collector still holds the warning of the previous parse, so the count of 3 means that this
  // parse logged two.
  EXPECT_EQ(warnings_->Got().size(), 3u);
  EXPECT_EQ(warnings_->Got().back(),
            "Both 'ostrel:' and 'varrok: ostrel:' configuration sections are present. The deprecated "
            "'ostrel:' section is ignored");
}

TEST_F(ConfigTest, OutsideKeyServices) {
  struct Case {
    std::string hsm, err;  // empty err: accepted
  } cases[] = {
      {"  pkcs11: {}\n", ""},
      {"  pkcs11:\n    token1:\n      module: /lib/x.so\n      slot: 1\n", "config: PKCS#11 HSMs are not supported"},
      {"  pkcs11:\n    token1:\n      modul: x\n", "config: line 5: unknown field 'modul' in 'hsm.pkcs11.token1'"},
      {"  fortanix:\n    dsm:\n      server: https://dsm\n  pkcs11:\n    t: {}\n", "config: PKCS#11 HSMs are not supported"},
      {"  hashicorp:\n    vault:\n      tls:\n        password: x\n",
       "config: unknown field 'password' in Hashicorp Vault TLS configuration"},
      {"  openssf:\n    openbao:\n      tls:\n        password: x\n",
       "config: unknown field 'password' in OpenSSF OpenBao TLS configuration"},
      {"  thales:\n    ciphertrust_manager:\n      tls:\n        password: x\n",
       "config: unknown field 'password' in Thales CipherTrust Manager TLS configuration"},
      // Plain http only to loopback hosts.
      {"  hashicorp:\n    vault:\n      server: http://vault.test:8200\n",
       "invalid endpoint \"http://vault.test:8200\": plain http is allowed only for loopback hosts"},
      {"  hashicorp:\n    vault:\n      server: http://127.0.0.2:8200\n", ""},
      {"  openssf:\n    openbao:\n      server: HTTP://[::1]:8200/\n", ""},
      {"  entrust:\n    keycontrol:\n      server: http://localhost:443\n", ""},
      {"  entrust:\n    keycontrol:\n      server: http://10.0.0.1\n",
       "invalid endpoint \"http://10.0.0.1\": plain http is allowed only for loopback hosts"},
      {"  fortanix:\n    dsm:\n      server: [https://a, http://128.0.0.1]\n",
       "invalid endpoint \"http://128.0.0.1\": plain http is allowed only for loopback hosts"},
      {"  thales:\n    ciphertrust_manager:\n      server: http://user@evil.example:1/127.0.0.1\n",
       "invalid endpoint \"http://user@evil.example:1/127.0.0.1\": plain http is allowed only for loopback hosts"},
      // Mount paths: nested parts work; an empty, "." or ".." part does not.
      {"  hashicorp:\n    vault:\n      approle:\n        path: team/approle\n", ""},
      {"  hashicorp:\n    vault:\n      transit:\n        path: ../sys\n",
       "config: invalid Hashicorp Vault transit path \"../sys\": a part is empty, \".\" or \"..\""},
      {"  openssf:\n    openbao:\n      kubernetes:\n        path: a//b\n",
       "config: invalid OpenSSF OpenBao kubernetes path \"a//b\": a part is empty, \".\" or \"..\""},
      {"  hashicorp:\n    vault:\n      approle:\n        path: ./x\n",
       "config: invalid Hashicorp Vault approle path \"./x\": a part is empty, \".\" or \"..\""},
      // Empty endpoints or keys are the kind's business when used.
      {"  entrust:\n    keycontrol: {}\n  fortanix:\n    dsm: {}\n", ""},
  };
  for (auto& c : cases) {
    auto cfg = Parse("version: v1\nhsm:\n" + c.hsm);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted config.
      EXPECT_TRUE(cfg) << c.hsm << "\n" << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.hsm;
      EXPECT_EQ(cfg.error().Message(), c.err) << c.hsm;
    }
  }
}

// A "tls:" without a value and an empty mapping differ: the second yields a TLSConfig, though one
// without certificates.
TEST_F(ConfigTest, TLSSection) {
  auto none = Parse("version: v1\ntls:\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->TLS);  // null counts as absent
  auto empty = Parse("version: v1\ntls: {}\n");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->TLS);
  EXPECT_TRUE(empty->TLS->Certificates.empty());

  // The old field is still part of the schema, so it draws a warning and not an unknown field
  // error. The exact list also shows that the two parses before logged nothing.
  auto internal = Parse("version: v1\ntls:\n  internal:\n    key: k\n");
  ASSERT_TRUE(internal);
  EXPECT_EQ(warnings_->Got(), std::vector<std::string>{
      "the config field 'tls.internal.key' is deprecated and is no longer honored"});

  // Zero written out is accepted and equals an absent field; only values below it are refused.
  auto zero = Parse("version: v1\nmin_write_quorum: 0\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->MinWriteQuorum, 0);
}

TEST_F(ConfigTest, ReadFile) {
  auto missing = ReadFile("/nonexistent/config.yaml");
  ASSERT_FALSE(missing);
  // The error must still be recognised as "not exist", and its text has no "config:" prefix, so
  // callers can tell a missing file from a bad one.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/config.yaml: No such file or directory");

  // mkstemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // string literal.
  char path[] = "/tmp/ostrel-config-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string yaml = "version: v1\naddress: 127.0.0.1:7000\n";
  ASSERT_EQ(::write(fd, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
  ::close(fd);
  auto cfg = ReadFile(path);
  ::unlink(path);
  // Checked after the unlink, so the temporary file is gone even when the parse failed.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Addr, "127.0.0.1:7000");
}

}  // namespace
}  // namespace ostrel::config
