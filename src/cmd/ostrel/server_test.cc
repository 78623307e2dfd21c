// The launcher's start-up as users meet it, each run in a child process with
// a home directory of its own and, where it matters, a fixed interface list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "cmd/ostrel/launcher.h"
#include "cmd/ostrel/run_test_util.h"
#include "cmd/ostrel/server.h"
#include "hsm/key.h"
#include "hsm/ostrel.h"
#include "internal/crypto/x5O9/write_certificate.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ChildRun = testing::Run;
using testing::RunChild;
namespace testkit = internal::testkit;
namespace x5O9 = internal::crypto::x5O9;

// Generated once for the test process, so every Launch that does not override it starts with the
// same key.
std::string hsmKey() {
  static const std::string k = hsm::GenerateKey()->String();
  return k;
}

NetInterface iface(bool up, bool loopback, std::vector<std::string> addrs) {
  return NetInterface{up, loopback, std::move(addrs)};
}

// A home, a data directory and the environment of one start.
struct Launch {
  // Each Launch has its own directory, so certificates written by one start are seen again only by
  // later runs of the same Launch.
  testkit::TempDir home{"ostrel-home"};
  // An entry without a value removes the variable from the child's environment, which is how a
  // missing HSM key is tested.
  std::map<std::string, std::optional<std::string>> env;
  // Unset leaves the machine's real interfaces in use. An empty list is different: it stands for a
  // machine that has no interface at all.
  std::optional<std::vector<NetInterface>> interfaces;

  Launch() {
    env["HOME"] = home.path();
    env["VARROK_KMS_HSM_KEY"] = hsmKey();
  }
  std::string ostrelDir() const { return home / ".ostrel"; }

  // Runs prepareServer with args and DIR appended; the child prints what it
  // settled on stdout.
  ChildRun prepare(std::vector<std::string> args) {
    // DIR must follow the flags. args is a copy, so the caller's list stays as it was and can be
    // used for another run.
    args.push_back(home / "data");
    auto list = interfaces;
    return RunChild(
        [&] {
          // Set inside the child, so the replaced hook does not reach the test process or later
          // runs. The hook keeps its own copy of the list.
          if (list) serverHooks().Interfaces = [list] { return base::Result<std::vector<NetInterface>>(*list); };
          auto p = prepareServer("server", args);
          // Without a server no line is printed, so a check on stdout fails as well.
          if (!p) return;
          const kms::Server& s = *p->Server;
          std::string hsms;
          for (const auto& h : s.HSMs) {
            hsms += h->Name();
            // The version is printed in hex: TLS 1.3 is 0x0304 and appears as "(tls304)". Other
            // kinds of HSM print just their name.
            if (auto* o = dynamic_cast<hsm::Ostrel*>(h.get()); o && o->TLS)
              hsms += fmt::format("(tls{:x})", o->TLS->MinVersion);
            hsms += " ";
          }
          // Tests match single fields with the spaces around them. Each HSM name adds its own
          // trailing space, which is why expectations for the last field end in a space and a
          // newline.
          std::printf("listen=%s host=%s heartbeat=%s election=%s served=%zu hsms=%s\n",
                      p->Listen.c_str(), s.Addr.String().c_str(),
                      base::FormatDuration(s.HeartbeatInterval).c_str(),
                      base::FormatDuration(s.ElectionTimeout).c_str(), p->Served->load()->size(),
                      hsms.c_str());
        },
        env);
  }
};

TEST(ServerLaunch, PublicHostFromInterfaces) {
  struct Case {
    const char* name;
    std::vector<NetInterface> ifaces;
    std::vector<std::string> args;
    std::string host;
  } cases[] = {
      {"first IPv4 of an up, non-loopback interface",
       {iface(true, true, {"127.0.0.1"}), iface(false, false, {"10.9.9.9"}),
        iface(true, false, {"fe80::1", "2001:db8::7", "10.1.2.3"}), iface(true, false, {"10.4.4.4"})},
       {"--address", ":7373"},
       "10.1.2.3:7373"},
      {"IPv4-mapped form counts as IPv4",
       {iface(true, false, {"2001:db8::7"}), iface(true, false, {"::ffff:192.168.1.73"})},
       {"--address", ":443"},
       "192.168.1.73:443"},
      {"only a global IPv6 address: brackets",
       {iface(true, false, {"fe80::1", "ff02::1", "2001:db8::5"})},
       {"--address", ":7373"},
       "[2001:db8::5]:7373"},
      {"no usable address",
       {iface(true, true, {"127.0.0.1", "::1"}), iface(true, false, {"169.254.3.4", "fe80::2", "224.0.0.1"})},
       {"--address", ":7373"},
       "127.0.0.1:7373"},
      {"--host wins", {iface(true, false, {"10.1.2.3"})}, {"--address", ":7373", "--host", "kms.example:443"},
       "kms.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l;
    l.interfaces = c.ifaces;
    ChildRun r = l.prepare(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The spaces on both sides pin the whole value, so a longer port or a prefix before the host
    // would not pass.
    EXPECT_THAT(r.out, HasSubstr(" host=" + c.host + " "));
  }
}

// --addr and --address set the same value and the last one given wins, so 1, 2, 3 ends at port 3.
// An address without a port is an error when the public host has to be built from it, but is taken
// as it stands when --host is given.
TEST(ServerLaunch, ListenAddressFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;  // in stdout for status 0, stderr otherwise
  } cases[] = {
      {{}, 0, "listen=0.0.0.0:7373 host=127.0.0.1:7373 "},
      {{"--addr", "127.0.0.1:1", "--address", "127.0.0.1:2", "--addr", "127.0.0.1:3"}, 0,
       "listen=127.0.0.1:3 "},
      {{"--addr", "127.0.0.1:1", "--addr", "127.0.0.1:7000"}, 0, "listen=127.0.0.1:7000 "},
      {{"--addr", "10.1.2.3"}, 1,
       "Error: invalid '--addr 10.1.2.3': address 10.1.2.3: missing port in address\n"},
      {{"--addr", "10.1.2.3", "--host", "127.0.0.1:7373"}, 0, "listen=10.1.2.3 host=127.0.0.1:7373 "},
      {{"--host", "bad host:1"}, 1, "Error: invalid '--host bad host:1': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Launch l;
    l.interfaces = std::vector<NetInterface>{};
    ChildRun r = l.prepare(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.want));
  }
}

TEST(ServerLaunch, ArgumentsAndHSMKey) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string err;
  } cases[] = {
      {{}, std::nullopt, "Error: no HSM key found: 'VARROK_KMS_HSM_KEY' is not present\n"},
      {{}, "hsm:aes256:short", "Error: invalid HSM key in 'VARROK_KMS_HSM_KEY': "},
  };
  for (const Case& c : cases) {
    Launch l;
    l.env["VARROK_KMS_HSM_KEY"] = c.key;
    ChildRun r = l.prepare(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.key) {
      // The message may name the variable but must not repeat the key, since the output can end up
      // in logs.
      EXPECT_THAT(r.err, Not(HasSubstr(*c.key)));
    }
  }
  // Without DIR, with two.
  Launch l;
  // Calls prepareServer directly because prepare() would append a directory. Comparing the whole
  // of stderr also shows that nothing else is reported first.
  ChildRun none = RunChild([] { prepareServer("server", {}); }, l.env);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no directory provided. Use 'ostrel DIR'\n");
  std::vector<std::string> two = {"a", "b"};
  ChildRun many = RunChild([&] { prepareServer("server", two); }, l.env);
  EXPECT_EQ(many.err, "Error: too many arguments\n");
}

TEST(ServerLaunch, HeartbeatAndConfiguredHSMs) {
  Launch l;
  // The election timeout is three times the heartbeat: 1s gives 3s here, and the default of 500ms
  // gives 1.5s in the run below.
  const std::string cfg = l.home.Write("one.yaml", "version: v1\nheartbeat: 1s\n");
  ChildRun r = l.prepare({"--config", cfg});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" heartbeat=1s election=3s "));
  EXPECT_THAT(r.out, HasSubstr(" hsms=hsm:varrok:soft \n"));

  ChildRun d = l.prepare({});
  EXPECT_THAT(d.out, HasSubstr(" heartbeat=500ms election=1.5s "));

  // An in-cluster HSM section: no software key needed, and its client TLS
  // gets TLS 1.3 as its floor.
  Launch c;
  // Removing the variable proves that the configured HSM replaces the software key; with neither,
  // the start would fail as in the test above.
  c.env["VARROK_KMS_HSM_KEY"] = std::nullopt;
  const std::string apiKey = *mtls::GenerateKey()->MarshalText();
  const std::string hcfg = c.home.Write(
      "hsm.yaml", "version: v1\nhsm:\n  varrok:\n    ostrel:\n      server: 127.0.0.1:1\n"
                  "      enclave: e\n      key: k\n      auth:\n        key: " + apiKey + "\n");
  ChildRun h = c.prepare({"--config", hcfg});
  ASSERT_EQ(h.status, 0) << h.err;
  // The configuration sets no TLS version, so the 304 must have been filled in by the launcher.
  EXPECT_THAT(h.out, HasSubstr(" hsms=hsm:varrok:ostrel(tls304) \n"));
  // The API key from the configuration must not show up in the log output either.
  EXPECT_THAT(h.err, Not(HasSubstr(apiKey)));
}

TEST(ServerLaunch, SelfSignedPairMadeOnceAndReused) {
  Launch l;
  ChildRun first = l.prepare({});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string cert = l.ostrelDir() + "/public.crt";
  EXPECT_THAT(first.err,
              HasSubstr("INFO  no TLS certificates found: generating self-signed server certificate " + cert + "\n"));
  struct stat st;
  ASSERT_EQ(::stat((l.ostrelDir() + "/CAs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((l.ostrelDir() + "/private.key").c_str(), &st), 0);
  // The private key may be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pair = x5O9::ReadCertificate(cert, l.ostrelDir() + "/private.key", "");
  ASSERT_TRUE(pair);
  // The key type also matters later: it is one of the marks by which the launcher recognises its
  // own pair when it has expired.
  EXPECT_TRUE(EVP_PKEY_is_a(pair->PrivateKey.get(), "ML-DSA-44"));
  const auto days = notAfter(*pair).Sub(base::Time::Now());
  // The pair is valid for 90 days, or 2160 hours, and was made moments ago. What is left is
  // therefore at most 2160 hours and, with an hour allowed for a slow run, more than 2159.
  EXPECT_GT(days, std::chrono::hours(24 * 90 - 1));
  EXPECT_LE(days, std::chrono::hours(24 * 90));

  const std::string before = testkit::ReadFile(cert);
  ChildRun second = l.prepare({});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("generating")));
  // Identical bytes show that the second start kept the pair; a new one would have another key and
  // other contents.
  EXPECT_TRUE(testkit::ReadFile(cert) == before);
}

TEST(ServerLaunch, ExpiredPairRenewedOnlyWhenTheLauncherMadeIt) {
  Launch l;
  ASSERT_EQ(::mkdir(l.ostrelDir().c_str(), 0755), 0);
  const std::string cert = l.ostrelDir() + "/public.crt", key = l.ostrelDir() + "/private.key";
  // The launcher's own template with its validity moved into the past, 48 hours ago to 1 hour ago.
  // All the marks of a pair made by the launcher are kept, so expiry alone triggers the renewal.
  x5O9::Template t = serverCertTemplate("127.0.0.1:7373");
  t.NotBefore = base::Time::Now().Add(-std::chrono::hours(48));
  t.NotAfter = base::Time::Now().Add(-std::chrono::hours(1));
  ASSERT_FALSE(x5O9::WriteCertificate(cert, key, t));
  const std::string old = testkit::ReadFile(cert);
  ChildRun r = l.prepare({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARN  Certificate " + cert + " expired on "));
  EXPECT_THAT(r.err, HasSubstr(": generating a new self-signed server certificate\n"));
  EXPECT_TRUE(testkit::ReadFile(cert) != old);
  EXPECT_GT(notAfter(*x5O9::ReadCertificate(cert, key, "")), base::Time::Now());

  // Someone else's expired pair stays and is served with a warning.
  Launch o;
  ASSERT_EQ(::mkdir(o.ostrelDir().c_str(), 0755), 0);
  testkit::CertShape shape;
  shape.CommonName = "localhost";
  shape.Valid = testkit::Validity::Expired();
  // This pair is also self-signed and named "localhost". Its EC key is what sets it apart, so the
  // test fails if the launcher goes by the name alone.
  testkit::Cert theirs = testkit::SelfSigned(shape, testkit::KeyKind::EC);
  testkit::WriteFile(o.ostrelDir() + "/public.crt", theirs.CertPEM());
  testkit::WriteFile(o.ostrelDir() + "/private.key", theirs.KeyPEM());
  ChildRun k = o.prepare({});
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_THAT(k.err, HasSubstr("WARN  Certificate " + o.ostrelDir() + "/public.crt expired on "));
  // The warning here comes from the general expiry check, which reports the date and replaces
  // nothing.
  EXPECT_THAT(k.err, Not(HasSubstr("generating")));
  EXPECT_TRUE(testkit::ReadFile(o.ostrelDir() + "/public.crt") == theirs.CertPEM());
}

TEST(ServerLaunch, CertsDirectoryWithoutPair) {
  Launch l;
  // A certs directory, even one without a pair in it, stops the launcher from generating its own.
  // With nothing to serve the start must fail, and no public.crt may appear.
  std::filesystem::create_directories(l.ostrelDir() + "/certs/empty");
  ChildRun r = l.prepare({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no TLS certificate provided\n");
  EXPECT_FALSE(std::filesystem::exists(l.ostrelDir() + "/public.crt"));
}

// KeyKind::EC produces a P-256 key, which draws a warning of its own. P-384 gives the cases below
// an EC certificate that draws none.
testkit::KeyPtr p384() {
  return testkit::KeyPtr(EVP_EC_gen("P-384"), EVP_PKEY_free);
}

TEST(ServerLaunch, ConfiguredCertificateWarnings) {
  struct Case {
    const char* name;
    testkit::Cert cert;
    std::string want;  // "" for no WARN
  };
  testkit::CertShape soon = testkit::LoopbackServer();
  // Valid from an hour ago until 30 hours and 30 minutes from now. The warning drops the part
  // below a full hour and prints 30h0m0s, so the extra half hour absorbs the time the test takes.
  soon.Valid = {std::chrono::seconds(-3600), std::chrono::minutes(30 * 60 + 30)};
  Case cases[] = {
      {"rsa", testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::RSA),
       " is an RSA certificate which can lead to performance degeneration. Consider using ML-DSA instead\n"},
      {"ed25519", testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::Ed25519),
       " uses a weak cryptographic algorithm: Ed25519. Consider using ML-DSA instead\n"},
      {"p256", testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::EC),
       " uses a weak cryptographic algorithm: P-256. Consider using ML-DSA instead\n"},
      {"p384", testkit::SelfSigned(p384(), testkit::LoopbackServer()), ""},
      {"mldsa", testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44), ""},
      {"soon", testkit::SelfSigned(p384(), soon), " expires in 30h0m0s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l;
    const std::string cert = l.home.Write("c.crt", c.cert.CertPEM());
    const std::string key = l.home.Write("c.key", c.cert.KeyPEM());
    const std::string cfg = l.home.Write(
        "c.yaml", "version: v1\ntls:\n  certs:\n    - key: " + key + "\n      cert: " + cert + "\n");
    ChildRun r = l.prepare({"--config", cfg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(" served=1 "));
    if (c.want.empty()) {
      // Only warnings about this certificate are ruled out; others may still be in stderr.
      EXPECT_THAT(r.err, Not(HasSubstr("WARN  " + cert)));
    } else {
      // The expiry warning puts the word "Certificate" before the path, while the algorithm
      // warnings start with the path itself.
      EXPECT_THAT(r.err, HasSubstr("WARN  " + (std::string(c.name) == "soon" ? "Certificate " + cert : cert) + c.want));
    }
    EXPECT_FALSE(std::filesystem::exists(l.ostrelDir())) << "a configured certificate needs no ~/.ostrel";
  }
}

TEST(ServerLaunch, ConfiguredCertificateErrors) {
  Launch l;
  testkit::Cert c = testkit::SelfSigned(testkit::LoopbackServer(), testkit::KeyKind::MLDSA44);
  const std::string cert = l.home.Write("c.crt", c.CertPEM());
  // An entry with one half missing is rejected with the path of the half that is there; a file
  // that cannot be read is a read error. All three end the start, whereas a later reload only
  // warns about a certificate it cannot read.
  struct Case {
    std::string entry, err;
  } cases[] = {
      {"    - cert: " + cert + "\n", "Error: no private key file specified for certificate " + cert + "\n"},
      {"    - key: /k.key\n", "Error: no certificate file specified for private key /k.key\n"},
      {"    - key: " + l.home / "missing.key" + "\n      cert: " + cert + "\n",
       "Error: failed to read server certificate: "},
  };
  for (const Case& k : cases) {
    const std::string cfg = l.home.Write("c.yaml", "version: v1\ntls:\n  certs:\n" + k.entry);
    ChildRun r = l.prepare({"--config", cfg});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(k.err));
  }
}

}  // namespace
}  // namespace ostrel::cmd
