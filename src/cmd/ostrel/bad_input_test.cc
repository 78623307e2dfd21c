// Input a user should not give the tool: each is refused with a clear error,
// nothing but the tool's own lines reach standard error, and the state is left
// as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ostrel/run_test_util.h"
#include "internal/testkit/files.h"
#include "mtls/private_key.h"

namespace ostrel::cmd {
namespace {

using testing::RunTool;
using Env = std::map<std::string, std::optional<std::string>>;

// Files named as input may be devices that never end: the read stops at a
// bound that names the file.
TEST(BadInput, EndlessFilesAreRefused) {
  internal::testkit::TempDir dir;
  const Env env{{"HOME", dir.path()},
                {"VARROK_KMS_SERVER", "127.0.0.1:1"},
                {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add-policy", "p", "/dev/zero"},
       "Error: failed to read policy: read /dev/zero: file is larger than 4194304 bytes\n"},
      {{"identity", "/dev/zero"}, "Error: read /dev/zero: file is larger than 8388608 bytes\n"},
      {{"identity", "--config", "/dev/zero"},
       "Error: read /dev/zero: file is larger than 1048576 bytes\n"},
      {{"server", "--config", "/dev/zero", dir.path() + "/data"},
       "Error: failed to read configuration file: read /dev/zero: file is larger than 1048576 "
       "bytes\n"},
      {{"restore", "127.0.0.1:1", "/dev/zero"},
       "Error: failed to restore database backup: /dev/zero is not a regular file\n"},
  };
  for (const Case& c : cases) {
    auto r = RunTool(c.args, env);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data"));
}

// Text arguments that are not UTF-8 cannot go into a request: the tool says
// which field, and the protobuf library's own complaint never shows.
TEST(BadInput, ArgumentsThatAreNotUTF8) {
  const Env env{{"VARROK_KMS_SERVER", "127.0.0.1:1"},
                {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add-enclave", "e\xff"}, "CreateEnclaveRequest.Name holds invalid UTF-8"},
      {{"add-key", "-e", "e", "k\xc3"}, "CreateKeyRequest.Name holds invalid UTF-8"},
      {{"stat-key", "-e", "e", "\xed\xa0\x80"}, "holds invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = RunTool(c.args, env);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("libprotobuf"), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.args[0] << ": " << r.err;
  }
}

// A command given more positional arguments than its usage allows stops
// before it does anything, with the same error for every command. decrypt
// and help are not among them: they ignore what follows their arguments.
TEST(BadInput, ExtraArgumentsAreRefused) {
  internal::testkit::TempDir dir;
  const Env env{{"HOME", dir.path()},
                {"VARROK_KMS_SERVER", "127.0.0.1:1"},
                {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()},
                {"VARROK_KMS_HSM_KEY", std::nullopt}};
  const std::string made = dir.path() + "/made";
  const std::vector<std::vector<std::string>> cases = {
      {"server", made, "x"},
      {"identity", "a", "x"},
      {"add", "127.0.0.1:7373", "x"},
      {"rm", "127.0.0.1:7373", "x"},
      {"ls", "x"},
      {"stat", "x"},
      {"edit", "--rm", "1", "127.0.0.1:7373", "x"},
      {"add-hsm", "hsm:aes256:a", "x"},
      {"rm-hsm", "hsm:aes256:a", made, "x"},
      {"ls-hsm", made, "x"},
      {"add-enclave", "e", "x"},
      {"add-key", "-e", "e", "k", "x"},
      {"rm-key", "-e", "e", "k", "x"},
      {"add-policy", "-e", "e", "p", made, "x"},
      {"rm-policy", "-e", "e", "p", "x"},
      {"set-policy", "-e", "e", "p", "h1:x", "x"},
      {"ls-enclave", "a", "x"},
      {"ls-key", "-e", "e", "a", "x"},
      {"ls-policy", "-e", "e", "a", "x"},
      {"ls-identity", "-e", "e", "a", "x"},
      {"logs", "127.0.0.1:7373", "x"},
      {"keygen", "-e", "e", "k", "x"},
      {"backup", made, "x"},
      {"restore", "127.0.0.1:7373", made, "x"},
  };
  for (const auto& args : cases) {
    auto r = RunTool(args, env);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "Error: too many arguments\n") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(made));
}

// An argument echoed in a message cannot drive the terminal: its control
// characters are shown escaped, on the message's one line.
TEST(BadInput, ArgumentsInMessagesAreEscaped) {
  internal::testkit::TempDir dir;
  const Env env{{"HOME", dir.path()},
                {"VARROK_KMS_SERVER", "127.0.0.1:1"},
                {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}};
  const std::string bad = "x\x1b]0;t\a\x1b[2Jy\n";
  const std::string shown = R"(x\x1b]0;t\a\x1b[2Jy\n)";
  const std::vector<std::vector<std::string>> cases = {
      {bad},
      {"ls", "--" + bad},
      {"ls", "-k" + bad},
      {"help", bad},
      {"decrypt", "k", bad},
      {"decrypt", "k", "v" + bad + ":AA"},
      {"logs", "-l", bad, "127.0.0.1:7373"},
      {"logs", "--since", bad, "127.0.0.1:7373"},
      {"backup", "--compress", bad},
      {"restore", "127.0.0.1:7373", dir.path() + "/" + bad},
      {"pprof", bad},
      {"restart", bad},
      {"add-key", "-e", "e", "--type", bad, "k"},
      {"add-identity", "-e", "e", bad},
      {"rm-identity", "-e", "e", bad},
      {"changelog", bad},
      {"ls-hsm", dir.path() + "/" + bad},
      {"identity", dir.path() + "/" + bad},
      {"identity", "--config", dir.path() + "/" + bad},
      {"add-policy", "-e", "e", "p", dir.path() + "/" + bad},
      {"server", "--config", dir.path() + "/" + bad, dir.path() + "/data"},
  };
  for (const auto& args : cases) {
    auto r = RunTool(args, env);
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_NE(r.err.find(shown), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what;
  }
}

}  // namespace
}  // namespace ostrel::cmd
