/*
 * Answers the help command from manual pages in a FileTree and from the topic tables below.
 * helpTopics loads the overview and the pages into one list, and lookupHelp picks a text from it
 * by exact key or by prefix. help parses the flags, then either prints the usage, which is built
 * from the same tables, or the text found for its first argument. The tables therefore drive both
 * the listing and the lookup, and each key in them needs a page named after it.
 */
#include "cmd/ostrel/help.h"

#include <algorithm>
#include <cstdio>

#include "base/escape.h"
#include "base/gofmt.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/commands.h"

namespace ostrel::cmd {

namespace {

// Each Key is both the word the user types and the file name: "tls" is read from man/tls.man. An
// entry without its page makes helpTopics fail, and with it the lookup of any other topic.
constexpr helpTopic kConcepts[] = {
    {"enclave", "Namespace isolation and multi-tenancy."},
    {"iam", "Identity and access management."},
    {"keys", "Cryptographic keys and data keys."},
    {"hsm", "Hardware security modules."},
    {"tls", "TLS and mutual TLS."},
    {"cluster", "Clustering, consensus and high availability."},
    {"config", "Server configuration file."},
    {"api", "Server HTTP API."},
    {"metrics", "Server metrics and monitoring."},
};

// Shown in this order by helpUsage and loaded after the concepts. A key must differ from those in
// the other tables, because lookupHelp returns the first exact match.
constexpr helpTopic kGuides[] = {
    {"workflows", "Overview of all workflow guides."},
    {"cluster-deploy", "Install a new cluster."},
    {"cluster-scale", "Add a node or remove a node."},
    {"cluster-repair", "Fix a cluster with a failed node."},
    {"cluster-backup", "Back up and rebuild a cluster."},
    {"cluster-issue", "Find the cause of a cluster problem."},
    {"cluster-upgrade", "Install a new version and restart nodes."},
    {"key-rotation", "Add a new version to a key."},
    {"change-hsm", "Add, remove or replace an HSM."},
    {"renew-cert", "Renew the TLS certificate of a server."},
    {"change-cred", "Replace the SysAdmin, enclave admin or user API key."},
    {"obrix", "Connect Varrok Obrix to Ostrel."},
    {"zelt", "Migrate the master keys in ZELT to Ostrel."},
};

// The commands with a manual page, in the order of the topic table.
constexpr std::string_view kCommandPages[] = {
    "server",       "env",          "identity",     "changelog",    "pprof",
    "logs",         "restart",      "backup",       "restore",      "add",
    "add-hsm",      "add-enclave",  "add-key",      "add-identity", "add-policy",
    "rm",           "rm-hsm",       "rm-enclave",   "rm-key",       "rm-identity",
    "rm-policy",    "edit",         "ls",           "ls-hsm",       "ls-key",
    "ls-enclave",   "ls-identity",  "ls-policy",    "stat",         "stat-key",
    "stat-enclave", "stat-policy",  "get-policy",   "get-identity", "set-policy",
    "keygen",       "decrypt",
};

// Served as the topic "all" and through helpOverview. It is fixed text, separate from
// kCommandPages, so a new command has to be entered in both places.
constexpr std::string_view kOverview =
    "Usage:\n"
    "    ostrel [options] <command>\n"
    "\n"
    "Commands:\n"
    "    server            Start a KMS server.\n"
    "\n"
    "    env               Print KMS environment variables.\n"
    "    identity          Generate or re-compute an identity.\n"
    "    changelog         Print behavior changes per release.\n"
    "    pprof             Profile KMS server performance.\n"
    "    logs              Print KMS server logs.\n"
    "    restart           Restart KMS servers.\n"
    "    help              Print help information.\n"
    "\n"
    "    add               Add a node to a cluster.\n"
    "    add-hsm           Restore a HSM entry at cluster.\n"
    "    add-enclave       Create a new enclave.\n"
    "    add-key           Create a new key or key version.\n"
    "    add-policy        Create or overwrite a policy.\n"
    "    add-identity      Create a new identity.\n"
    "\n"
    "    rm                Remove a node from a cluster.\n"
    "    rm-hsm            Remove a HSM from a cluster.\n"
    "    rm-enclave        Remove a enclave.\n"
    "    rm-key            Remove a key or key version.\n"
    "    rm-policy         Remove a policy.\n"
    "    rm-identity       Remove an identity.\n"
    "\n"
    "    ls                List cluster nodes.\n"
    "    ls-hsm            List HSMs.\n"
    "    ls-enclave        List enclaves.\n"
    "    ls-key            List keys or key versions.\n"
    "    ls-policy         List policies.\n"
    "    ls-identity       List identities.\n"
    "\n"
    "    stat              Print cluster status information.\n"
    "    stat-enclave      Print enclave status information.\n"
    "    stat-key          Print key status information.\n"
    "    stat-policy       Print policy status information.\n"
    "\n"
    "    get-policy        Print a policy.\n"
    "    get-identity      Print an identity.\n"
    "\n"
    "    set-policy        Assign a policy to an identity.\n"
    "\n"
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
    "                      The HSM unseals the root key of a cluster.\n";

// Keys are padded to 18 columns after a four-space indent, so that the descriptions line up; a
// longer key would push its own description to the right.
void appendRows(std::string& out, std::span<const helpTopic> rows) {
  for (const helpTopic& t : rows)
    out += "    " + base::PadRight(t.Key, 18) + std::string(t.Description) + "\n";
}

struct helpOptions {
  bool help = false;
  void define(flag::FlagSet& fs) { flagsHelp(fs, help); }
};

}  // namespace

std::span<const helpTopic> conceptTopics() { return kConcepts; }
std::span<const helpTopic> guideTopics() { return kGuides; }

// Puts the general usage text first, then both tables. The string is built on each call and
// returned by value, so callers own it.
std::string helpUsage() {
  std::string out(Usage());
  out += "\nAvailable help topics:\n\n";
  appendRows(out, kConcepts);
  out += "\nAvailable workflow guides (see 'ostrel help workflows'):\n\n";
  appendRows(out, kGuides);
  return out;
}

std::string_view helpOverview() { return kOverview; }

// Builds the list in a fixed order: "all", commands, concepts, guides. The first page that can't
// be read ends the work and its error is returned, so a caller gets either the full list or none
// of it.
base::Result<std::vector<std::pair<std::string, std::string>>> helpTopics(const FileTree& tree) {
  std::vector<std::pair<std::string, std::string>> topics;
  // One overview, 37 command pages, 9 concepts and 13 guides make 60, so the vector doesn't
  // reallocate while it is filled.
  topics.reserve(60);
  topics.emplace_back("all", std::string(kOverview));
  // Copies the key and the page into the list, so the topics don't depend on the tree once they
  // are loaded.
  auto add = [&](std::string_view key) -> base::Error {
    auto page = tree.Read("man/" + std::string(key) + ".man");
    if (!page) return page.error();
    topics.emplace_back(std::string(key), std::string(*page));
    return {};
  };
  for (std::string_view k : kCommandPages)
    if (base::Error err = add(k)) return base::Fail(err);
  for (auto rows : {std::span<const helpTopic>(kConcepts), std::span<const helpTopic>(kGuides)})
    for (const helpTopic& t : rows)
      if (base::Error err = add(t.Key)) return base::Fail(err);
  return topics;
}

// An exact key wins over prefixes: "add" gives its own page although "add-hsm" starts the same
// way. A prefix that fits one topic is enough, so "ls-e" shows ls-enclave. If several fit, their
// names are listed: "ke" yields key-rotation, keygen and keys. An empty arg is a prefix of each
// key and lists them all.
base::Result<std::string> lookupHelp(const FileTree& tree, std::string_view arg) {
  auto topics = helpTopics(tree);
  if (!topics) return base::Fail(topics.error());
  // Holds pointers into topics, which must not grow or go away before the function returns.
  std::vector<const std::pair<std::string, std::string>*> found;
  for (const auto& t : *topics) {
    if (t.first == arg) return t.second;
    // Prefix matches are only collected here, because an exact match may still follow later in the
    // list.
    if (t.first.starts_with(arg)) found.push_back(&t);
  }
  if (found.empty()) return base::Fail(base::Errorf("no help for '{}' available", base::Escape(arg)));
  if (found.size() == 1) return found.front()->second;
  // Matches arrive in table order, with commands before concepts and guides; sorting mixes them
  // into one alphabetical list.
  std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "Help for the following commands and concepts is available:\n\n";
  for (auto* t : found) out += "\t " + t->first + "\n";
  return out;
}

void listHelpFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<helpOptions>(fn);
}

void help(const std::string& name, std::span<const std::string> args) {
  helpOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] {
    std::string usage = helpUsage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
  });
  if (base::Error err = fs.Parse(args)) {
    // The usage callback has already printed its text during Parse, so "-h" just returns without
    // reporting an error.
    if (base::Is(err, flag::ErrHelp())) return;
    Exit(err);
  }
  // Asking for help with "--help" is a success: the text goes to stdout with status 0. Giving no
  // topic is treated as a usage error instead, with the same text on stderr and status 2.
  if (o.help) ExitWith(0, stdout, helpUsage());
  if (fs.Args().empty()) ExitWith(2, stderr, helpUsage());
  // Only the first positional argument is looked up; further ones are ignored.
  auto text = lookupHelp(ManFiles(), fs.Args().front());
  // Relies on Exit not returning, since text holds no value to print after a failed lookup.
  if (!text) Exit(text.error());
  ExitWith(0, stdout, *text);
}

}  // namespace ostrel::cmd
