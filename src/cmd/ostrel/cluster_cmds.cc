// The cluster and HSM-entry commands: add, rm, edit, stat, restart, add-hsm,
// rm-hsm and ls-hsm (ls has a file of its own).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/escape.h"
#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/cluster_options.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/json.h"
#include "cmd/ostrel/resource_format.h"
#include "cmd/ostrel/short_usage.h"
#include "internal/cluster/addr.h"
#include "internal/db/errors.h"
#include "internal/db/offline.h"

namespace ostrel::cmd {

namespace kms = sdk::kms;

namespace {

// Text for the short usage only. The flags themselves are defined in the define() methods below,
// so a changed flag has to be changed in both places.
constexpr usageOption kOptForce{"-f, --force", "Overwrite any existing entry for the HSM."};
constexpr usageOption kOptRemove{"--rm ID",
                                 "Remove the node with the given ID from the cluster.\n"
                                 "Repeat to remove multiple nodes."};

// define() hides the one in clusterOptions and is not virtual. parseCommand is a template and
// calls it on the concrete type; through a clusterOptions reference --json would not be defined.
struct statOptions : clusterOptions {
  bool json = false;
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsOutputJSON(fs, json);
    flagsHelp(fs, help);
  }
};

struct editOptions : clusterOptions {
  std::vector<int64_t> remove;
  void define(flag::FlagSet& fs) {
    connection(fs);
    // Each --rm adds one ID, so "--rm 2 --rm 3" leaves remove as {2, 3}. The flag has no
    // one-letter form.
    fs.IntList(&remove, "rm", 0, {}, "");
    flagsHelp(fs, help);
  }
};

struct addHSMOptions : clusterOptions {
  bool force = false;
  void define(flag::FlagSet& fs) {
    connection(fs);
    fs.Bool(&force, "force", 'f', false, "Overwrite any existing entry for the HSM");
    flagsHelp(fs, help);
  }
};

// Writes to descriptor 1 and ends the process if that fails, so a table cut short by a write error
// does not finish as a success.
void writeStdout(std::string_view text) {
  base::FileWriter out(1);
  if (base::Error err = writeText(out, text)) Exit(err);
}

// A node address argument; its parse error ends the process.
std::string nodeAddress(const std::string& arg) {
  // Callers go on with the parsed address's own text, not with what was typed, both in the request
  // and in their error messages.
  auto addr = internal::cluster::ParseAddr(arg);
  if (!addr) Exit(addr.error());
  return addr->String();
}

// The database file of an offline form: it must exist and not be a directory.
void checkDatabaseFile(const std::string& path) {
  // The "struct" and the leading "::" are needed: this namespace has a command function named
  // stat, which a plain stat would find instead.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    Exitf("failed to open database: {}", base::NewPathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) Exitf("failed to open database: {} is a directory", base::Escape(path));
}

}  // namespace

// Each function must name the same options type as its command, or the listed flags differ from
// the parsed ones. listAddFlags also serves restart, rm, rm-hsm and ls-hsm in the command table,
// as they too parse a plain clusterOptions.
void listAddFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<clusterOptions>(fn); }
void listStatFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<statOptions>(fn); }
void listEditFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<editOptions>(fn); }
void listAddHSMFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<addHSMOptions>(fn); }

// Asks the cluster to take in one more node. The argument is the node to add, not the one that is
// called: the empty endpoint list leaves that choice to NewClient.
void add(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel add [-k] [-a KEY] HOST:PORT"}, {kOptAPIKey, kOptInsecure}),
                    args, fs))
    return;
  // Exit does not return, so past these two checks there is exactly one argument and the index
  // below is valid.
  if (fs.Args().empty()) Exit("no server address provided");
  if (fs.Args().size() > 1) Exit("too many arguments");
  // Parsed before the client is made, so a mistyped address is reported even when no API key is
  // set.
  const std::string host = nodeAddress(fs.Args()[0]);

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  if (base::Error err = client->AddNode(interrupt.Context(), {.Host = host})) {
    // This has to come before Exitf, which ends the process: a cancelled request would otherwise
    // be reported as a failed one.
    ExitIfCanceled(err);
    Exitf("failed to add node '{}': {}", host, err);
  }
}

// Same steps as add: the argument names the node to drop, while the request goes to the endpoint
// NewClient picks.
void rm(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel rm [-k] [-a KEY] HOST:PORT"}, {kOptAPIKey, kOptInsecure}),
                    args, fs))
    return;
  if (fs.Args().empty()) Exit("no host specified");
  if (fs.Args().size() > 1) Exit("too many arguments");
  const std::string host = nodeAddress(fs.Args()[0]);

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  if (base::Error err =
          client->RemoveNode(interrupt.Context(), {.Host = host, .DeleteClusterOnHost = false})) {
    ExitIfCanceled(err);
    Exitf("failed to remove node '{}': {}", host, err);
  }
}

// Drops nodes from the membership as held by one given node, the repair for a cluster that has
// lost its leader. With a leader known the server refuses it, and each surviving node may need its
// own call.
void edit(const std::string& name, std::span<const std::string> args) {
  editOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel edit [-k] [-a KEY] [--rm ID]... HOST[:PORT]"},
                               {kOptAPIKey, kOptInsecure, kOptRemove}),
                    args, fs))
    return;
  if (fs.Args().empty()) Exit("no host provided");
  if (fs.Args().size() > 1) Exit("too many arguments");
  if (o.remove.empty()) Exit("no nodes to remove provided");

  InterruptContext interrupt;
  // Here the argument is the endpoint itself, so $VARROK_KMS_SERVER is not consulted.
  auto client = NewClient({{fs.Args()[0]}, o.insecure, o.apiKey});
  if (base::Error err = client->EditCluster(interrupt.Context(), {.Host = "", .Remove = o.remove})) {
    ExitIfCanceled(err);
    Exitf("failed to edit cluster: {}", err);
  }
}

void stat(const std::string& name, std::span<const std::string> args) {
  statOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel stat [-k] [--json] [-a KEY]"}, {kOptAPIKey, kOptInsecure, kOptJSON}),
          args, fs))
    return;
  if (!fs.Args().empty()) Exit("too many arguments");

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  // Started after NewClient, so reading the key and certificates does not count towards the time
  // shown in the report.
  const auto start = std::chrono::steady_clock::now();
  auto status = client->ClusterStatus(interrupt.Context(), {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!status) {
    ExitIfCanceled(status.error());
    Exit(status.error());
  }
  // JSON output returns before the report is written, so standard output holds nothing but the
  // document; the elapsed time is not part of it.
  if (o.json) {
    base::FileWriter out(1);
    if (base::Error err = FprintJSON(out, *status)) Exit(err);
    return;
  }
  writeStdout(statusReport(*status, std::chrono::duration_cast<base::Duration>(elapsed)));
}

void restart(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel restart [-k] [-a KEY] [HOST[:PORT]...]"}, {kOptAPIKey, kOptInsecure}),
          args, fs))
    return;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  kms::RestartRequest req;
  // All addresses are parsed before the request is sent, so one bad argument means that no node is
  // restarted.
  for (const std::string& arg : fs.Args()) {
    auto addr = internal::cluster::ParseAddr(arg);
    if (!addr) Exitf("invalid server '{}': {}", base::Escape(arg), addr.error());
    req.Hosts.push_back(addr->String());
  }
  InterruptContext interrupt;
  if (base::Error err = client->Restart(interrupt.Context(), req)) Exit(err);
}

// Without --force the server refuses a name that already has an entry; with it the new entry
// replaces the old one.
void addHSM(const std::string& name, std::span<const std::string> args) {
  addHSMOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel add-hsm [-k] [-f] [-a KEY] NAME"},
                               {kOptAPIKey, kOptForce, kOptInsecure}),
                    args, fs))
    return;
  if (fs.Args().empty()) Exit("no HSM name provided");
  if (fs.Args().size() > 1) Exit("too many arguments");

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  if (base::Error err =
          client->AddHSM(interrupt.Context(), {.Name = fs.Args()[0], .Overwrite = o.force})) {
    ExitIfCanceled(err);
    Exitf("failed to add HSM: {}", err);
  }
}

// The number of arguments picks the form: NAME alone asks the cluster, NAME FILE edits a database
// file directly and needs neither a client nor an API key.
void rmHSM(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel rm-hsm [-k] [-a KEY] NAME", "ostrel rm-hsm NAME FILE"},
                               {kOptAPIKey, kOptInsecure}),
                    args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no HSM specified");
  if (a.size() > 2) Exit("too many arguments");
  if (a.size() == 2) {
    checkDatabaseFile(a[1]);
    // The file comes first here, the reverse of the command line. The two known refusals get
    // messages of their own, and other errors are passed on as they are.
    if (base::Error err = internal::db::RemoveSealedKey(a[1], a[0])) {
      if (base::Is(err, internal::db::ErrNoSealedRootKey)) Exit("failed to remove HSM: no such HSM found");
      if (base::Is(err, internal::db::ErrLastSealedRootKey))
        Exitf("cannot remove last HSM entry: database could no longer be unsealed");
      Exitf("failed to remove HSM: {}", err);
    }
    return;
  }
  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  if (base::Error err = client->RemoveHSM(interrupt.Context(), {.Name = a[0]})) {
    ExitIfCanceled(err);
    Exitf("failed to remove HSM: {}", err);
  }
}

// With FILE the sealed keys are read straight from the database file; without it the table is
// built from the cluster status.
void lsHSMs(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel ls-hsm [-k] [-a KEY]", "ostrel ls-hsm FILE"},
                               {kOptAPIKey, kOptInsecure}),
                    args, fs))
    return;
  const auto& a = fs.Args();
  if (a.size() > 1) Exit("too many arguments");
  if (a.size() == 1) {
    checkDatabaseFile(a[0]);
    auto entries = internal::db::ListSealedKeys(a[0]);
    if (!entries) Exitf("failed to read root encryption keys: {}", entries.error());
    writeStdout(sealedKeyTable(*entries));
    return;
  }
  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  // The same request as in stat. With three nodes of which one is stopped, the table counts [2/3]
  // instead of [3/3].
  auto status = client->ClusterStatus(interrupt.Context(), {});
  if (!status) {
    ExitIfCanceled(status.error());
    Exit(status.error());
  }
  writeStdout(hsmTable(*status));
}

}  // namespace ostrel::cmd
