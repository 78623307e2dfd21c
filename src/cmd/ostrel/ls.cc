/*
 * Prints the state of a cluster's nodes as a table. ls() parses the flags, asks the cluster for
 * its status under an interruptible context, and writes the text that nodeTable builds from the
 * answer. A failed request ends the command before anything is printed.
 */
#include "cmd/ostrel/ls.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/gofmt.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/cluster_options.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"

namespace ostrel::cmd {

std::string nodeTable(const sdk::kms::ClusterStatusResponse& status) {
  std::vector<int64_t> ids;
  for (const auto& [id, _] : status.NodesUp) ids.push_back(id);
  for (const auto& [id, _] : status.NodesDown) ids.push_back(id);
  // Up and down IDs were gathered separately, so sorting is what merges them into one sequence.
  std::sort(ids.begin(), ids.end());
  std::string out = Underline("Node") + " " + Underline("Status ") + " " + Underline("Role    ") +
                    " " + Underline("Uptime     ") + " " + Underline("Host") + "\n";
  for (int64_t id : ids) {
    if (auto up = status.NodesUp.find(id); up != status.NodesUp.end()) {
      // Status texts carry their own padding because a format width would count the escape codes
      // as visible characters.
      out += fmt::format("{:>4} {} {:<8} {:<11} {}\n", id, Green("UP     "), up->second.Role,
                         base::FormatDuration(up->second.UpTime), Blue(up->second.Host));
    } else {
      // at() cannot throw here: an ID not among the up nodes came from NodesDown.
      out += fmt::format("{:>4} {} {:<8} {:<11} {}\n", id, Red("DOWN   "), "----", "----",
                         Blue(status.NodesDown.at(id)));
    }
  }
  return out;
}

void listLsFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<clusterOptions>(fn);
}

void ls(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o, shortUsage({"ostrel ls [-k] [-a KEY]"}, {kOptAPIKey, kOptInsecure}), args,
                    fs))
    return;
  if (!fs.Args().empty()) Exit("too many arguments");

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  auto status = client->ClusterStatus(interrupt.Context(), {});
  if (!status) {
    // Cancellation is handled first, apart from real failures.
    ExitIfCanceled(status.error());
    Exit(status.error());
  }
  const std::string table = nodeTable(*status);
  std::fwrite(table.data(), 1, table.size(), stdout);
}

}  // namespace ostrel::cmd
