// The command table, command selection and the executable's entry.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/ostrel/flag/flag_set.h"

namespace ostrel::cmd {

// A command handler: the full command name and the arguments after the
// command word. Returning ends the process with status 0.
using Handler = void (*)(const std::string& name, std::span<const std::string> args);

struct CommandEntry {
  std::string_view Name;
  Handler Func;
  // Registers the command's flags on a flag set (into storage of its own), so
  // that they can be listed without running the command.
  void (*ListFlags)(const std::function<void(const flag::Flag&)>& fn);
};

// The 38 commands, sorted by name.
std::span<const CommandEntry> Commands();

// A selected command.
struct command {
  std::string Name;
  std::vector<std::string> Args;
  Handler Func = nullptr;
};

// Selects the command named by args[0] (args not empty): the exact name, else
// the only name it begins. Errors: "'%s' is ambiguous. command candidates:
// [a b]" (candidates sorted), "'%s' is not a sub-command".
base::Result<command> parseCommands(std::span<const std::string> args,
                                    std::span<const CommandEntry> table);

// The top-level usage text.
std::string_view Usage();
// The version text; fails when the build information cannot be read.
base::Result<std::string> VersionText();

// The executable's entry; never returns.
[[noreturn]] void Main(int argc, char** argv);

// Handlers defined in their own files.
void env(const std::string& name, std::span<const std::string> args);
void listEnvFlags(const std::function<void(const flag::Flag&)>& fn);

void server(const std::string& name, std::span<const std::string> args);
void listServerFlags(const std::function<void(const flag::Flag&)>& fn);
void identity(const std::string& name, std::span<const std::string> args);
void listIdentityFlags(const std::function<void(const flag::Flag&)>& fn);
void ls(const std::string& name, std::span<const std::string> args);
void listLsFlags(const std::function<void(const flag::Flag&)>& fn);

void logs(const std::string& name, std::span<const std::string> args);
void listLogsFlags(const std::function<void(const flag::Flag&)>& fn);
void generateKey(const std::string& name, std::span<const std::string> args);
void listKeygenFlags(const std::function<void(const flag::Flag&)>& fn);
void decryptKey(const std::string& name, std::span<const std::string> args);
void listDecryptFlags(const std::function<void(const flag::Flag&)>& fn);

void backup(const std::string& name, std::span<const std::string> args);
void listBackupFlags(const std::function<void(const flag::Flag&)>& fn);
void restore(const std::string& name, std::span<const std::string> args);
void listRestoreFlags(const std::function<void(const flag::Flag&)>& fn);

void pprof(const std::string& name, std::span<const std::string> args);
void listPprofFlags(const std::function<void(const flag::Flag&)>& fn);

// A command not built yet: its flags are -h and --help only.
void notBuilt(const std::string& name, std::span<const std::string> args);
void listNotBuiltFlags(const std::function<void(const flag::Flag&)>& fn);

// Lists the flags of an options record that defines them with define(fs).
template <class Options>
void listFlagsOf(const std::function<void(const flag::Flag&)>& fn) {
  Options o;
  flag::FlagSet fs("");
  o.define(fs);
  fs.VisitAll(fn);
}

}  // namespace ostrel::cmd
