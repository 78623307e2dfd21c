// The flags every command that calls the cluster has, and the parse they share.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/flag/flag_set.h"
#include "cmd/ostrel/short_usage.h"

namespace ostrel::cmd {

// -k, -a KEY and --help. A command with more flags derives from it, defines
// connection() first, its own flags next and help() last.
struct clusterOptions {
  bool insecure = false, help = false;
  std::string apiKey;
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsHelp(fs, help);
  }
  void connection(flag::FlagSet& fs) {
    flagsInsecureSkipVerify(fs, insecure);
    flagsAPIKey(fs, apiKey);
  }
};

// Defines o's flags, makes "-h" print usage and parses args as parseFlags
// does: false when the command is done.
template <class Options>
bool parseCommand(Options& o, std::string usage, std::span<const std::string> args,
                  flag::FlagSet& fs) {
  o.define(fs);
  setShortUsage(fs, std::move(usage));
  return parseFlags(fs, o.help, args);
}

}  // namespace ostrel::cmd
