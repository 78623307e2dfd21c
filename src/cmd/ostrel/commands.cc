/*
 * Turns the command line into one command run. Main first handles the options that stand before
 * the command word, then has parseCommands look the word up in the command table and calls the
 * function found there. Version text, usage and a new soft HSM key are printed without reaching
 * the table. Errors and finished commands alike end the process, so Main does not return to its
 * caller.
 */
#include "cmd/ostrel/commands.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>

#include "base/escape.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/help.h"
#include "cmd/ostrel/resource_cmds.h"
#include "hsm/key.h"
#include "internal/log/protobuf_logs.h"
#include "internal/sys/binary_info.h"
#include "internal/sys/platform.h"

namespace ostrel::cmd {

namespace {


// Each entry holds the name, the function to run and the function that lists its flags. A new name
// can make a working abbreviation ambiguous: "k" means keygen only as long as no other name starts
// with k.
constexpr CommandEntry kCommands[] = {
    {"add", add, listAddFlags},
    {"add-enclave", addEnclave, listClusterWriteFlags},
    {"add-hsm", addHSM, listAddHSMFlags},
    {"add-identity", addIdentity, listAddIdentityFlags},
    {"add-key", addKey, listAddKeyFlags},
    {"add-policy", addPolicy, listEnclaveWriteFlags},
    {"backup", backup, listBackupFlags},
    {"changelog", changelog, listChangelogFlags},
    {"decrypt", decryptKey, listDecryptFlags},
    {"edit", edit, listEditFlags},
    {"env", env, listEnvFlags},
    {"get-identity", getIdentity, listGetFlags},
    {"get-policy", getPolicy, listGetFlags},
    {"help", help, listHelpFlags},
    {"identity", identity, listIdentityFlags},
    {"keygen", generateKey, listKeygenFlags},
    {"logs", logs, listLogsFlags},
    {"ls", ls, listLsFlags},
    {"ls-enclave", lsEnclaves, listLsEnclaveFlags},
    {"ls-hsm", lsHSMs, listAddFlags},
    {"ls-identity", lsIdentities, listLsInEnclaveFlags},
    {"ls-key", lsKeys, listLsInEnclaveFlags},
    {"ls-policy", lsPolicies, listLsInEnclaveFlags},
    {"pprof", pprof, listPprofFlags},
    {"restart", restart, listAddFlags},
    {"restore", restore, listRestoreFlags},
    {"rm", rm, listAddFlags},
    {"rm-enclave", rmEnclave, listClusterWriteFlags},
    {"rm-hsm", rmHSM, listAddFlags},
    {"rm-identity", rmIdentity, listEnclaveWriteFlags},
    {"rm-key", rmKey, listRmKeyFlags},
    {"rm-policy", rmPolicy, listEnclaveWriteFlags},
    {"server", server, listServerFlags},
    {"set-policy", setPolicy, listEnclaveWriteFlags},
    {"stat", stat, listStatFlags},
    {"stat-enclave", statEnclave, listStatEnclaveFlags},
    {"stat-key", statKey, listStatKeyFlags},
    {"stat-policy", statPolicy, listGetFlags},
};


// Names only part of the table: add-hsm or pprof, for example, run without being listed here. It
// goes to standard output with status 0 when asked for, and to standard error with status 2 when
// there are no arguments.
constexpr std::string_view kUsage =
    "Usage:\n"
    "    ostrel [options] <command>\n"
    "\n"
    "Commands:\n"
    "    server            Start a KMS server.\n"
    "    restart           Restart a KMS server.\n"
    "    env               Print KMS environment variables.\n"
    "    logs              Print KMS server logs.\n"
    "    identity          Generate or re-compute an identity.\n"
    "\n"
    "    add               Add a node to a cluster.\n"
    "    rm                Remove a node from a cluster.\n"
    "    ls                List cluster nodes.\n"
    "    stat              Print cluster status information.\n"
    "    edit              Edit the cluster configuration.\n"
    "    backup            Backup the cluster state.\n"
    "    restore           Restore the cluster state from a backup.\n"
    "\n"
    "    keygen            Generate a new data key.\n"
    "    decrypt           Decrypt an encrypted message.\n"
    "\n"
    "Options:\n"
    "    -v, --version     Print version information.\n"
    "        --soft-hsm    Generate a new software HSM key.\n"
    "                      The HSM unseals the root key of a cluster.\n"
    "\n"
    "Use \"ostrel help <command>\" or \"ostrel help <topic>\" for more\n"
    "information about a command or topic. Use \"ostrel help all\" for\n"
    "information about all commands and topics.\n";

[[noreturn]] void printSoftHSMKey() {
  auto key = hsm::GenerateKey();
  if (!key) Exitf("failed to generate soft HSM key: {}", key.error());
  std::string text = key->String();
  // When standard output is not a terminal only the key's text is written, so it can be redirected
  // to a file or piped without the explanation around it.
  if (::isatty(1) != 1) ExitWith(0, stdout, text);
  std::string out = "Your software HSM key:\n\n   " + Bold(text) +
                    "\n\n"
                    "This is the only time it is shown. Keep it secret and secure!\n\n"
                    "The HSM protects your KMS cluster as unseal mechanism by decrypting the\n"
                    "internal root encryption key ring.\n"
                    "Please store it at a secure location. For example, your password manager.\n"
                    "Without your HSM key you cannot decrypt any data within your KMS cluster.\n";
  ExitWith(0, stdout, out);
}

}  // namespace

std::span<const CommandEntry> Commands() { return kCommands; }

std::string_view Usage() { return kUsage; }

// Returns the failure instead of exiting, which leaves that to the caller.
base::Result<std::string> VersionText() {
  const auto& [info, err] = internal::sys::ReadBinaryInfo();
  if (err) return base::Fail(err);
  std::string compiler = "compiler=" + std::string(internal::sys::Compiler());
  // Joined with a comma, giving "compiler=X,crypto=FIPS_140-3" for a compiler X.
  if (info.FIPS140) compiler += ",crypto=FIPS_140-3";
  const std::string runtime = fmt::format("{} {}/{}", internal::sys::Runtime(),
                                          internal::sys::OS(), internal::sys::Arch());
  // Both middle columns are padded to 22, so the commit and the compiler line up below each other.
  // The padded text is unstyled; Dim wraps only what follows it.
  return fmt::format("Version    {} {}\nRuntime    {} {}\n", base::PadRight(info.Version, 22),
                     Dim("commit=" + info.CommitID), base::PadRight(runtime, 22), Dim(compiler));
}

// Finds the command by its full name or by a prefix that fits one name only. args must not be
// empty, as its first element is read unchecked. The result carries the full name, so "k" runs as
// "keygen", and the remaining arguments as copies.
base::Result<command> parseCommands(std::span<const std::string> args,
                                    std::span<const CommandEntry> table) {
  const std::string& word = args.front();
  std::vector<const CommandEntry*> found;
  for (const CommandEntry& c : table) {
    if (c.Name == word) {
      // An exact name wins over longer ones and discards prefix matches collected so far; without
      // this "stat" would be ambiguous with stat-enclave, stat-key and stat-policy.
      found = {&c};
      break;
    }
    // "rest" collects restart and restore and fails as ambiguous. An empty word is a prefix of
    // every name and ends the same way.
    if (c.Name.starts_with(word)) found.push_back(&c);
  }
  if (found.empty()) return base::Fail(base::Errorf("'{}' is not a sub-command", base::Escape(word)));
  if (found.size() > 1) {
    std::vector<std::string_view> names;
    for (auto* c : found) names.push_back(c->Name);
    // Sorted here, so the message does not depend on the order of the table.
    std::sort(names.begin(), names.end());
    return base::Fail(base::Errorf("'{}' is ambiguous. command candidates: [{}]", base::Escape(word),
                                   fmt::join(names, " ")));
  }
  return command{std::string(found.front()->Name),
                 std::vector<std::string>(args.begin() + 1, args.end()), found.front()->Func};
}

void Main(int argc, char** argv) {
  internal::log::CaptureProtobufLogs();
  InitStyles();
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start of
  // the range behind its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The options before the command word end at the first argument without a leading dash. An empty
  // argument counts as such a word and is left for parseCommands to refuse.
  auto first = std::find_if(args.begin(), args.end(),
                            [](const std::string& a) { return a.empty() || a[0] != '-'; });
  if (first != args.begin()) {
    bool version = false, softHSM = false, help = false;
    flag::FlagSet fs("ostrel");
    fs.Bool(&version, "version", 'v', false, "Print version information");
    fs.Bool(&softHSM, "soft-hsm", 0, false, "Generate a new software HSM key");
    fs.Bool(&help, "help", 0, false, "");
    fs.SetUsage([] { ExitWith(0, stdout, kUsage); });
    std::vector<std::string> leading(args.begin(), first);
    if (base::Error err = fs.Parse(leading)) Exit(err);
    // The order decides when several are given: help comes before version, and version before a
    // new key, so "-v --soft-hsm" generates nothing.
    if (help) ExitWith(0, stdout, kUsage);
    if (version) {
      auto text = VersionText();
      if (!text) Exit(text.error());
      ExitWith(0, stdout, *text);
    }
    if (softHSM) printSoftHSMKey();
  }
  // This also keeps parseCommands from being called with an empty list.
  if (args.empty()) ExitWith(2, stderr, kUsage);

  auto cmd = parseCommands(args, Commands());
  if (!cmd) Exit(cmd.error());
  cmd->Func(cmd->Name, cmd->Args);
  // A command that returns has succeeded or only printed its help; failing ones end the process
  // themselves with their own status.
  ExitWith(0, stdout, "");
}

}  // namespace ostrel::cmd
