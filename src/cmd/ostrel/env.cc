/*
 * Prints the four environment variables named in kVariables as NAME='value' lines, as bare values
 * or as a JSON object. env first collects them into a map, then masks the two keys if asked, then
 * picks the requested names, and formats last. Because masking comes before selection, each output
 * form gets the masked value.
 */
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/commands.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kEnvUsage =
    "Usage:\n"
    "    ostrel env [--json] [--share] [NAME]...\n"
    "\n"
    "Options:\n"
    "    --json                   Print output in JSON format.\n"
    "    --share                  Replace sensitive values with '***'.\n"
    "\n"
    "Examples:\n"
    "  1. Print all Varrok KMS environment variables.\n"
    "     $ ostrel env\n"
    "\n"
    "  2. Print the value of $VARROK_KMS_API_KEY.\n"
    "     $ ostrel env VARROK_KMS_API_KEY\n";

constexpr const char* kVariables[] = {"VARROK_KMS_SERVER", "VARROK_KMS_ENCLAVE",
                                      "VARROK_KMS_API_KEY", "VARROK_KMS_HSM_KEY"};

struct envOptions {
  bool json = false, share = false, help = false;
  void define(flag::FlagSet& fs) {
    flagsOutputJSON(fs, json);
    fs.Bool(&share, "share", 0, false, "");
    flagsHelp(fs, help);
  }
};

}  // namespace

void listEnvFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<envOptions>(fn); }

void env(const std::string& name, std::span<const std::string> args) {
  envOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kEnvUsage.data(), 1, kEnvUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;

  std::map<std::string, std::string> vars;
  for (const char* v : kVariables) {
    const char* value = std::getenv(v);
    // getenv gives null for an unset variable, from which no std::string may be built, so unset
    // and empty look the same from here on.
    vars[v] = value ? value : "";
  }
  if (o.share) {
    for (const char* secret : {"VARROK_KMS_API_KEY", "VARROK_KMS_HSM_KEY"})
      if (!vars[secret].empty()) vars[secret] = "***";
  }
  const auto& names = fs.Args();
  std::map<std::string, std::string> shown;
  if (names.empty()) {
    shown = vars;
  } else {
    // A name outside kVariables is skipped without an error, and a repeated name is stored once.
    for (const std::string& n : names)
      if (auto it = vars.find(n); it != vars.end()) shown.insert(*it);
  }

  std::string out;
  if (o.json) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : shown) j[k] = v;
    try {
      // By default dump throws on bytes that aren't valid UTF-8; with replace they come out as
      // U+FFFD.
      out = j.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& e) {
      Exitf("failed to encode env as JSON: {}", e.what());
    }
  } else if (!names.empty()) {
    // Walks names, not the sorted map, to keep the command line's order; a name given twice prints
    // twice.
    for (const std::string& n : names)
      if (auto it = shown.find(n); it != shown.end()) out += it->second + "\n";
  } else {
    for (const auto& [k, v] : shown) out += k + "='" + v + "'\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace ostrel::cmd
