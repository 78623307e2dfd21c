/*
 * Answers for commands that have no implementation yet: it takes the help flag, and any call that
 * gets past flag parsing exits with a message naming the command. The flag lister draws on the
 * same options struct as the handler.
 */
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/commands.h"

namespace ostrel::cmd {

namespace {

struct notBuiltOptions {
  bool help = false;
  void define(flag::FlagSet& fs) { flagsHelp(fs, help); }
};

}  // namespace

void listNotBuiltFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<notBuiltOptions>(fn);
}

void notBuilt(const std::string& name, std::span<const std::string> args) {
  notBuiltOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([&name] {
    std::string usage = "Usage:\n    ostrel " + name + " [--help]\n";
    std::fwrite(usage.data(), 1, usage.size(), stdout);
  });
  if (!parseFlags(fs, o.help, args)) return;
  Exitf("'{}' is not built yet", name);
}

}  // namespace ostrel::cmd
