// The data-key, log and profiling commands of the built tool against a real
// node started by `ostrel server` on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "hsm/key.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "cmd/ostrel/run_test_util.h"
#include "sdk/kms/client.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace testkit = internal::testkit;
using testing::RunTool;

// One node with an enclave "e" holding the key "k", and the tool's
// environment for its administrator.
class DiagNode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = hsm::GenerateKey();
    ASSERT_TRUE(key);
    port_ = testkit::FreePort();
    addr_ = testkit::LoopbackAddr(port_);
    node_.Start({"server", "--address", addr_, "--host", addr_, node_.DataDir()},
                {{"VARROK_KMS_HSM_KEY", key->String()}});
    for (int i = 0; i < 200 && node_.Stdout().find("=> Server is up and running") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_THAT(node_.Stdout(), HasSubstr("=> Server is up and running")) << node_.Stderr();
    admin_ = key->PrivateKey(base::Context::Background(), {}).value().String();
    env_ = {{"HOME", node_.Home()},
            {"VARROK_KMS_SERVER", addr_},
            {"VARROK_KMS_API_KEY", admin_},
            {"VARROK_KMS_ENCLAVE", "e"}};
    auto client = apiClient(*mtls::ParsePrivateKey(admin_));
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    ASSERT_FALSE(client->CreateEnclave(ctx, {"e"}));
    ASSERT_FALSE(client->CreateKey(ctx, "e", {"k"}));
  }

  std::unique_ptr<sdk::kms::Client> apiClient(const mtls::PrivateKey& key) {
    auto leaf = internal::crypto::x5O9::ReadCertificate(
        node_.Home() + "/.ostrel/public.crt", node_.Home() + "/.ostrel/private.key", "");
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), leaf->Leaf.get());
    auto tls = std::make_shared<sdk::kms::TLSConfig>();
    tls->RootCAs = store;
    tls->MinVersion = TLS1_3_VERSION;
    sdk::kms::Config cfg;
    cfg.Endpoints = {addr_};
    cfg.APIKey = key;
    cfg.TLS = tls;
    return std::move(*sdk::kms::NewClient(std::move(cfg)));
  }

  std::vector<std::pair<std::string, std::string>> envPairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : env_) out.emplace_back(k, *v);
    return out;
  }

  testkit::Ostrel node_;
  uint16_t port_ = 0;
  std::string addr_, admin_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(DiagNode, KeygenThenDecrypt) {
  auto gen = RunTool({"keygen", "k"}, env_);
  ASSERT_EQ(gen.status, 0) << gen.err;
  // "Plaintext    <b64>\nCiphertext   v1:<b64>\n"
  ASSERT_THAT(gen.out, StartsWith("Plaintext    "));
  const size_t nl = gen.out.find('\n');
  const std::string plain = gen.out.substr(13, nl - 13);
  const std::string rest = gen.out.substr(nl + 1);
  ASSERT_THAT(rest, StartsWith("Ciphertext   v1:"));
  const std::string ct = rest.substr(13, rest.size() - 14);

  // The data key is random bytes, almost never UTF-8: it comes back in base64.
  auto dec = RunTool({"decrypt", "k", ct}, env_);
  ASSERT_EQ(dec.status, 0) << dec.err;
  auto raw = base::DecodeBase64(plain);
  ASSERT_TRUE(raw);
  std::string_view bytes = base::AsString(*raw);
  bool utf8 = true;
  for (size_t i = 0; i < bytes.size();) {
    auto [r, n] = base::DecodeRune(bytes, i);
    if (r < 0) utf8 = false;
    i += n;
  }
  EXPECT_EQ(dec.out, utf8 ? std::string(bytes) : plain);

  auto json = RunTool({"decrypt", "--json", "k", ct}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(plain));
  EXPECT_EQ(json.out.back(), '\n');

  auto gjson = RunTool({"keygen", "--json", "k"}, env_);
  ASSERT_EQ(gjson.status, 0) << gjson.err;
  EXPECT_THAT(gjson.out, StartsWith("{"));
  EXPECT_THAT(gjson.out, HasSubstr("\"ciphertext\""));

  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"decrypt", "k", "AAAA"}, "invalid ciphertext: missing key version prefix in 'AAAA'"},
      {{"decrypt", "k", "1:AAAA"}, "invalid ciphertext: invalid key version prefix in '1:AAAA'"},
      {{"decrypt", "k", "v:AAAA"}, "invalid ciphertext: invalid key version prefix in 'v:AAAA': "},
      {{"decrypt", "k"}, "no ciphertext specified"},
      {{"decrypt"}, "no key name specified"},
      {{"keygen"}, "no key name specified"},
      {{"keygen", "a", "b"}, "too many arguments"},
      {{"keygen", "nokey"}, "key does not exist"},
  };
  for (auto& c : bad) {
    auto r = RunTool(c.args, env_);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST_F(DiagNode, KeygenToAFullStdoutFails) {
  for (std::vector<std::string> args : {std::vector<std::string>{"keygen", "k"},
                                        std::vector<std::string>{"keygen", "--json", "k"}}) {
    auto r = testing::RunChild(
        [&] {
          int fd = ::open("/dev/full", O_WRONLY);
          ::dup2(fd, 1);
          std::vector<char*> argv;
          std::string prog = OSTREL_BINARY;
          argv.push_back(prog.data());
          for (auto& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          ::execv(prog.c_str(), argv.data());
          ::_exit(127);
        },
        env_);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("Error: "));
  }
}

TEST_F(DiagNode, Logs) {
  // The start-up records are in the node's ring: replayed from 5 minutes back.
  auto two = RunTool({"logs", "-l", "info", "--since", "5 min ago", "--records", "2", addr_}, env_);
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_THAT(two.out, StartsWith("Successfully attached to '" + addr_ +
                                  "'. Log records [>= INFO] are printed below.\n\n"));
  std::string body = two.out.substr(two.out.find("\n\n") + 2);
  int records = 0;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with(std::string(26, ' '))) ++records;
  EXPECT_EQ(records, 2) << body;

  auto json = RunTool({"logs", "--json", "-l", "info", "--since", "5 min ago", "-n", "2", addr_}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("{"));
  EXPECT_THAT(json.out, HasSubstr("}{"));
  EXPECT_EQ(json.out.back(), '}');

  // Followed until Ctrl-C, which ends with 0.
  testkit::Ostrel follow;
  follow.Start({"logs", "-q", "-l", "info", "--since", "5 min ago", addr_}, envPairs());
  constexpr std::string_view kStartUp = "WARN  No redundancy enforced during writes.";
  for (int i = 0; i < 200 && follow.Stdout().find(kStartUp) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(follow.Stdout(), HasSubstr(kStartUp));
  EXPECT_THAT(follow.Stdout(), Not(HasSubstr("Successfully attached")));
  auto st = follow.Stop(SIGINT);
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 0) << follow.Stderr();

  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"logs"}, "no host specified"},
      {{"logs", "a", "b"}, "too many arguments"},
      {{"logs", "-l", "loud", addr_}, "invalid level 'loud'"},
      {{"logs", "--since", "5 minutes ago", addr_}, "invalid '--since 5 minutes ago'"},
      {{"logs", "--trace", "4294967296", addr_}, "invalid trace level '4294967296'"},
  };
  for (auto& c : bad) {
    auto r = RunTool(c.args, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.err));
  }
}

TEST_F(DiagNode, PprofStartStatStop) {
  auto start = RunTool({"pprof", "--thread", "all", "--block", "1", addr_}, env_);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "");

  auto stat = RunTool({"pprof", "--stat"}, env_);
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_THAT(stat.out, StartsWith("CPU Heap Thread  Block Mutex Date Started Host\n"));
  EXPECT_THAT(stat.out, HasSubstr("  ✔    ✔      ✔      1     - "));
  EXPECT_THAT(stat.out, HasSubstr(" " + addr_ + "\n"));

  testkit::TempDir out;
  const std::string dir = out / "a/b";
  auto stop = RunTool({"pprof", "-o", dir, addr_}, env_);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Profiling results written to: " + dir + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat((dir + "/" + addr_).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  for (std::string f : {"cpu.pprof", "heap.pprof", "goroutine.pprof", "thread.pprof", "block.pprof"}) {
    ASSERT_EQ(::stat((dir + "/" + addr_ + "/" + f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0644u) << f;
  }

  // Nothing runs now: stat fails for the one server, with no table.
  auto idle = RunTool({"pprof", "--stat", addr_}, env_);
  EXPECT_EQ(idle.status, 1);
  EXPECT_EQ(idle.out, "");
  EXPECT_THAT(idle.err, HasSubstr("Error: "));
  EXPECT_THAT(idle.err, HasSubstr("profiling not enabled"));

  ASSERT_EQ(RunTool({"pprof", addr_}, env_).status, 0);
  auto discard = RunTool({"pprof", "-o", "_", addr_}, env_);
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.out, "");

  auto both = RunTool({"pprof", "--stat", "-o", dir}, env_);
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("'--stat' and '--output' cannot be used at the same time"));
  auto noPort = RunTool({"pprof", "--stat", "127.0.0.1"}, env_);
  EXPECT_EQ(noPort.status, 1);
  EXPECT_THAT(noPort.err, HasSubstr("Error: invalid server '127.0.0.1': "));
}

}  // namespace
}  // namespace ostrel::cmd
