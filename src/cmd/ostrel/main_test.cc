// The executable as a user meets it: exit statuses and the texts on each stream.
#include <gtest/gtest.h>

#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/run_test_util.h"

namespace ostrel::cmd {
namespace {

using testing::RunTool;

// Running without arguments is a mistake, so the usage goes to stderr with status 2. Asking for
// help is a success and puts the same text on stdout.
TEST(Tool, TopLevelUsage) {
  auto none = RunTool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, Usage());
  // Pins the exact length, so any edit to the usage text has to be made here as well.
  EXPECT_EQ(Usage().size(), 1105u);
  // In the bundle "-vh" help wins over the version.
  for (std::string h : {"-h", "--help", "-vh"}) {
    auto r = RunTool({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, Usage()) << h;
    EXPECT_EQ(r.err, "") << h;
  }
}

// A command may be shortened to any prefix that fits one name only: "ser" reaches server, whose
// own complaint about the directory proves it, while "st" fits four names and is refused with the
// candidates. Failures leave stdout empty.
TEST(Tool, CommandSelection) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"st"}, 1, "", "Error: 'st' is ambiguous. command candidates: [stat stat-enclave stat-key stat-policy]\n"},
      {{"se"}, 1, "", "Error: 'se' is ambiguous. command candidates: [server set-policy]\n"},
      {{"s"}, 1, "",
       "Error: 's' is ambiguous. command candidates: [server set-policy stat stat-enclave stat-key stat-policy]\n"},
      {{"nope"}, 1, "", "Error: 'nope' is not a sub-command\n"},
      {{"--version=false"}, 1, "", "Error: '--version=false' is not a sub-command\n"},
      {{"--version=false", "server"}, 1, "", "Error: '--version=false' is not a sub-command\n"},
      {{"ser"}, 1, "", "Error: no directory provided. Use 'ostrel DIR'\n"},
      {{"server", "-v"}, 1, "", "Error: unknown shorthand flag: 'v' in -v\n"},
      {{"--nope", "server"}, 1, "", "Error: unknown flag: --nope\n"},
      {{"env", "--json=x"}, 1, "",
       "Error: invalid argument \"x\" for \"--json\" flag: parsing \"x\": invalid syntax\n"},
      {{"ser", "-h"}, 0,
       "Usage:\n    ostrel server [--address [IP]:PORT] [--host HOST] [--config FILE] DIR\n\n"
       "Options:\n"
       "    --address [IP]:PORT         The network interface the server will listen on.\n"
       "                                The default '0.0.0.0:7373' listens on all available\n"
       "                                network interfaces.\n\n"
       "    --host HOST                 The public IP or FQDN and port of this server.\n"
       "                                Defaults to the first unicast IP address and the\n"
       "                                port given by '--addr', for example '10.1.2.3:7373'\n"
       "                                or '192.168.1.73:443'. Without a unicast IP address,\n"
       "                                the link-local IP '127.0.0.1' and that port.\n\n"
       "    --config FILE               An optional configuration file. Without it, the\n"
       "                                configuration comes from the per-user directory,\n"
       "                                '$HOME/.ostrel' on Unix systems and\n"
       "                                '$USERPROFILE/.ostrel' on Windows.\n",
       ""},
  };
  // The arguments are printed with every failed check, as the rows would otherwise be hard to tell
  // apart.
  for (auto& c : cases) {
    auto r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // stat is a command of its own although it begins three others; the empty
  // word begins every name.
  auto stat = RunTool({"stat", "x"});
  // This complaint comes from stat itself, which shows that the full name was taken rather than
  // reported as ambiguous.
  EXPECT_EQ(stat.err, "Error: too many arguments\n");
  auto empty = RunTool({""});
  EXPECT_EQ(empty.status, 1);
  // The expected list is built from Commands(), so it follows the table and its order when a
  // command is added.
  std::string all;
  for (auto& c : Commands()) all += (all.empty() ? "" : " ") + std::string(c.Name);
  EXPECT_EQ(empty.err, "Error: '' is ambiguous. command candidates: [" + all + "]\n");
}

// The surplus arguments would be an error on their own, but --help is honoured even after them.
TEST(Tool, HelpOfACommandWinsOverItsArguments) {
  auto r = RunTool({"rm-key", "too", "many", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("OSTREL-RM-KEY(1)")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Tool, VersionAndSoftHSM) {
  // The version flag comes first and the command after it is not run: server without a directory
  // would have failed.
  auto v = RunTool({"-v", "server"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("Version    ")) << v.out;
  EXPECT_NE(v.out.find("\nRuntime    "), std::string::npos);
  EXPECT_NE(v.out.find(" linux/"), std::string::npos);
  // This and the check above hold only for a Linux build made with GCC.
  EXPECT_NE(v.out.find("compiler=gcc-"), std::string::npos);
  EXPECT_EQ(v.out.find('\x1b'), std::string::npos);  // not a console: no styles
  EXPECT_EQ(RunTool({"--version"}).out, v.out);
  // -v wins over --soft-hsm.
  EXPECT_EQ(RunTool({"-v", "--soft-hsm"}).out, v.out);

  // Redirected: the bare key, no newline, a new one each time.
  auto k1 = RunTool({"--soft-hsm"}), k2 = RunTool({"--soft-hsm"});
  // Both keys were captured by the test, so stdout was no terminal.
  EXPECT_EQ(k1.status, 0);
  EXPECT_TRUE(k1.out.starts_with("hsm:aes256:")) << k1.out;
  EXPECT_EQ(k1.out.find('\n'), std::string::npos);
  // Two runs must never agree, since each one generates its own key.
  EXPECT_NE(k1.out, k2.out);
}

// A result lost on the way to standard output is a failure, not a success
// with nothing shown: a captured software HSM or API key would be empty.
TEST(Tool, OutputThatCannotBeWrittenFails) {
  // Covers keys, version, help, plain text and JSON, so that each way of writing a result is seen
  // to notice the failure.
  const std::vector<std::vector<std::string>> cases = {
      {"--soft-hsm"}, {"--version"}, {"-h"},          {"identity"}, {"identity", "--json"},
      {"env"},        {"help", "ls"}, {"ls", "--help"}, {"ls", "-h"}, {"changelog"},
  };
  for (const auto& args : cases) {
    auto r = testing::RunChild([&] {
      // Every write to /dev/full fails with "no space left". It replaces descriptor 1 inside the
      // child only, so the test's own output is unaffected. Status 126 marks a failed setup and
      // cannot be mistaken for the 1 expected from the tool.
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0 || ::dup2(full, 1) < 0) ::_exit(126);
      testing::ExecTool(args);
    });
    // The message names /dev/stdout, whatever the descriptor really points to.
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "Error: write /dev/stdout: No space left on device\n")
        << ::testing::PrintToString(args);
  }
}

TEST(Tool, Env) {
  // nullopt stands for a variable that is not set, and the markup characters in the enclave name
  // check that values are printed without escaping.
  const std::map<std::string, std::optional<std::string>> env = {
      {"VARROK_KMS_SERVER", "127.0.0.1:7373"},
      {"VARROK_KMS_ENCLAVE", "<a&b>"},
      {"VARROK_KMS_API_KEY", "k4:secret"},
      {"VARROK_KMS_HSM_KEY", std::nullopt},
  };
  auto plain = RunTool({"env"}, env);
  EXPECT_EQ(plain.status, 0);
  // Without names, all four variables are listed in alphabetical order, and the unset one shows as
  // an empty value.
  EXPECT_EQ(plain.out,
            "VARROK_KMS_API_KEY='k4:secret'\nVARROK_KMS_ENCLAVE='<a&b>'\nVARROK_KMS_HSM_KEY=''\n"
            "VARROK_KMS_SERVER='127.0.0.1:7373'\n");
  // Names in the order given, twice when given twice; unknown names ignored.
  EXPECT_EQ(RunTool({"env", "FOO", "VARROK_KMS_ENCLAVE", "VARROK_KMS_ENCLAVE"}, env).out,
            "<a&b>\n<a&b>\n");
  // --share masks the set keys only.
  EXPECT_EQ(RunTool({"env", "--share", "VARROK_KMS_API_KEY", "VARROK_KMS_HSM_KEY"}, env).out, "***\n\n");
  // The angle brackets and the ampersand stay as they are in JSON too. The unset key remains an
  // empty string rather than being masked, so a shared listing still tells which keys are missing.
  EXPECT_EQ(RunTool({"env", "--json", "--share"}, env).out,
            "{\n    \"VARROK_KMS_API_KEY\": \"***\",\n    \"VARROK_KMS_ENCLAVE\": \"<a&b>\",\n"
            "    \"VARROK_KMS_HSM_KEY\": \"\",\n    \"VARROK_KMS_SERVER\": \"127.0.0.1:7373\"\n}\n");
  // An unknown name adds no member, but the output is still a valid object.
  EXPECT_EQ(RunTool({"env", "--json", "FOO"}, env).out, "{}\n");
  // Invalid UTF-8 becomes U+FFFD in JSON.
  EXPECT_EQ(RunTool({"env", "--json", "VARROK_KMS_ENCLAVE"}, {{"VARROK_KMS_ENCLAVE", "a\xff"}}).out,
            "{\n    \"VARROK_KMS_ENCLAVE\": \"a\xef\xbf\xbd\"\n}\n");
  auto usage = RunTool({"env", "-h"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage:\n    ostrel env [--json] [--share] [NAME]...\n"));
}

}  // namespace
}  // namespace ostrel::cmd
