// Fetching named objects (get-policy, get-identity, stat-enclave, stat-key,
// stat-policy) and the paged listings (ls-enclave, ls-key, ls-policy,
// ls-identity).
#include <algorithm>

#include "base/escape.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/cluster_options.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/json.h"
#include "cmd/ostrel/listing.h"
#include "cmd/ostrel/resource_format.h"
#include "cmd/ostrel/short_usage.h"
#include "mtls/identity.h"

namespace ostrel::cmd {

namespace kms = sdk::kms;

namespace {

// The flag is spelled alike everywhere; only the description differs from command to command.
usageOption enclaveOption(std::string_view desc) { return {"-e, --enclave ENCLAVE", desc}; }

// What the read commands fill in; alone, the flags of ls-enclave.
struct readOptions : clusterOptions {
  // Stays false in the listings, which register no flag for it.
  bool json = false;
  // Without a flag in stat-enclave and ls-enclave; neither command sends it.
  std::string enclave;
};

// Options of get- and stat- commands within an enclave.
struct getOptions : readOptions {
  // onNames creates the concrete options type, so the flags registered here are exactly those the
  // command accepts. The fields are bound to the flags and hold their values once parsing is done.
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsEnclave(fs, enclave);
    flagsOutputJSON(fs, json);
    flagsHelp(fs, help);
  }
};

struct statEnclaveOptions : readOptions {
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsOutputJSON(fs, json);
    flagsHelp(fs, help);
  }
};

struct statKeyOptions : readOptions {
  // 0 asks for the latest version; statKey turns negative values into 0 as well.
  int64_t version = 0;
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsEnclave(fs, enclave);
    fs.Int(&version, "version", 'v', 0, "Fetch metadata for VERSION");
    flagsOutputJSON(fs, json);
    flagsHelp(fs, help);
  }
};

// Leaves out the JSON flag, since list has only the table form.
struct lsOptionsInEnclave : readOptions {
  void define(flag::FlagSet& fs) {
    connection(fs);
    flagsEnclave(fs, enclave);
    flagsHelp(fs, help);
  }
};

// A failed write ends the process, so callers have no result to check.
void writeStdout(std::string_view text) {
  base::FileWriter out(1);
  if (base::Error err = writeText(out, text)) Exit(err);
}

// Runs a get- or stat- command on its NAME arguments: after its flags, at
// least one name (missing is the error otherwise), then body with the names
// and a client, under the interrupt's context.
template <class Options, class Body>
void onNames(const std::string& name, std::span<const std::string> args, std::string usage,
             std::string_view missing, const Body& body) {
  Options o;
  flag::FlagSet fs(name);
  // A false result means there is nothing left to run, so the command returns before it looks at
  // names or makes a client.
  if (!parseCommand(o, std::move(usage), args, fs)) return;
  const auto& a = fs.Args();
  if (a.empty()) Exit(missing);
  // Must live until body returns, because the context passed to the requests comes from it.
  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  body(o, a, *client, interrupt.Context());
}

// A request by name for each name.
template <class Request>
std::vector<Request> byName(const std::vector<std::string>& names) {
  // Keeps order and repeats: the names a, b, a give three requests. Fields other than Name stay at
  // their defaults, and statKey fills in the version afterwards.
  std::vector<Request> reqs;
  for (const std::string& n : names) reqs.push_back({.Name = n});
  return reqs;
}

// A stat- command's answers as status blocks; a failed fetch ends the process.
template <class Response>
void printStatus(const base::Result<std::vector<Response>>& answers, bool json,
                 std::string (*block)(const Response&)) {
  // Exit does not return, so the answers can be dereferenced below. The check comes before the
  // first write, so a failed fetch prints no status.
  if (!answers) Exit(answers.error());
  base::FileWriter out(1);
  if (base::Error err = writeStatusAnswers(out, *answers, json, block)) Exit(err);
}

// The common body of the ls- commands. T is the type of one row and Options the flag set. fetch
// names the client method that returns one page, and row formats one item. writeListing pulls
// pages through the iterator and writes the rows as they collect, so a long listing is not held in
// memory as a whole.
template <class T, class Options>
void list(const std::string& name, std::span<const std::string> args, std::string usage,
          bool inEnclave,
          base::Result<kms::Page<T>> (kms::Client::*fetch)(const base::Context&, const kms::ListRequest&) const,
          std::string header, std::string (*row)(const T&, const std::tm&)) {
  Options o;
  flag::FlagSet fs(name);
  if (!parseCommand(o, std::move(usage), args, fs)) return;
  // One PREFIX at most. Without it the prefix in the request is empty.
  if (fs.Args().size() > 1) Exit("too many arguments");
  const std::string prefix = fs.Args().empty() ? "" : fs.Args()[0];

  InterruptContext interrupt;
  auto client = NewClient({{}, o.insecure, o.apiKey});
  // Taken once before the first page: if each row asked for the time, a listing that runs across
  // New Year could change its date form halfway.
  const std::tm now = localNow();
  // Holds client and fetch by reference, which is sound because the iterator is used up before
  // this function returns.
  kms::Iter<T> it([&](const base::Context& ctx, const kms::ListRequest& req) {
    return ((*client).*fetch)(ctx, req);
  });
  // Only the first request is built here; the iterator carries enclave and prefix on to later
  // pages. ls-enclave passes inEnclave as false and so sends an empty enclave.
  kms::ListRequest first{.Enclave = inEnclave ? o.enclave : "", .Prefix = prefix};
  base::FileWriter out(1);
  // The lambda binds now, turning the two-argument row function into the one-argument form
  // writeListing takes.
  if (base::Error err = writeListing<T>(interrupt.Context(), it, first, header,
                                        [&](const T& item) { return row(item, now); }, out))
    Exit(err);
}

}  // namespace

// Serves get-policy, get-identity and stat-policy, which all parse with getOptions. If one of them
// gets its own options type, it needs its own function here, or the listed flags no longer match
// the accepted ones.
void listGetFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<getOptions>(fn); }
void listStatEnclaveFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<statEnclaveOptions>(fn);
}
void listStatKeyFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<statKeyOptions>(fn); }
void listLsEnclaveFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<readOptions>(fn);
}
// Shared by ls-key, ls-policy and ls-identity, which parse with the same options type.
void listLsInEnclaveFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<lsOptionsInEnclave>(fn);
}

void getPolicy(const std::string& name, std::span<const std::string> args) {
  onNames<getOptions>(
      name, args,
      shortUsage(
          {"ostrel get-policy [-k] [--json] [-a KEY] [-e NAME] NAME..."},
          {kOptAPIKey, enclaveOption("Fetch policy within ENCLAVE."), kOptJSON, kOptInsecure}),
      "no policy name specified",
      [](const getOptions& o, const std::vector<std::string>& names, kms::Client& client,
         const base::Context& ctx) {
        // All names go into one call, so a failure for the fetch leaves standard output empty.
        auto answers = client.GetPolicy(ctx, o.enclave, byName<kms::PolicyRequest>(names));
        if (!answers) {
          // Has to come before the general Exit, which does not return and would treat an
          // interrupt like an ordinary error.
          ExitIfCanceled(answers.error());
          Exit(answers.error());
        }
        for (size_t i = 0; i < answers->size(); ++i) {
          // Each policy is encoded and written in turn, so if the second cannot be encoded, the
          // first is already printed. The last argument is true only for the final answer, which
          // suppresses the empty line after it.
          auto text = policyBlock((*answers)[i], o.json, i + 1 == answers->size());
          if (!text) Exitf("failed to encode policy: {}", text.error());
          writeStdout(*text);
        }
      });
}

void getIdentity(const std::string& name, std::span<const std::string> args) {
  onNames<getOptions>(
      name, args,
      shortUsage(
          {"ostrel get-identity [-k] [--json] [-a KEY] [-e NAME] IDENTITY..."},
          {kOptAPIKey, enclaveOption("Fetch identity within ENCLAVE."), kOptJSON, kOptInsecure}),
      "no identity specified",
      [](const getOptions& o, const std::vector<std::string>& names, kms::Client& client,
         const base::Context& ctx) {
        // byName does not fit here, since the request holds a parsed identity and not a name. All
        // arguments are parsed before the request, so one bad identity means nothing is fetched.
        std::vector<kms::IdentityRequest> reqs;
        for (const std::string& arg : names) {
          auto id = mtls::ParseIdentity(arg);
          // Masks before escaping, so that MaskSecret sees the argument as it was typed: a user
          // may have passed an API key in place of an identity, and the message must not repeat
          // it.
          if (!id) Exitf("identity {}: {}", base::Escape(MaskSecret(arg)), id.error());
          reqs.push_back({.Identity = *id});
        }
        auto answers = client.GetIdentity(ctx, o.enclave, reqs);
        if (!answers) {
          ExitIfCanceled(answers.error());
          Exit(answers.error());
        }
        base::FileWriter out(1);
        for (size_t i = 0; i < answers->size(); ++i) {
          if (o.json) {
            // FprintJSON adds no newline of its own. Here each document gets one, the last
            // included, unlike the stat- commands, which leave it out after the last.
            if (base::Error err = FprintJSON(out, (*answers)[i])) Exit(err);
            writeStdout("\n");
          } else {
            writeStdout(identityBlock((*answers)[i], i + 1 == answers->size()));
          }
        }
      });
}

void statEnclave(const std::string& name, std::span<const std::string> args) {
  onNames<statEnclaveOptions>(
      name, args,
      shortUsage({"ostrel stat-enclave [-k] [--json] [-a KEY] NAME..."},
                 {kOptAPIKey, kOptInsecure, kOptJSON}),
      "no enclave name specified",
      [](const statEnclaveOptions& o, const std::vector<std::string>& names, kms::Client& client,
         const base::Context& ctx) {
        // Enclaves are looked up by name alone, so no enclave argument is passed along as in the
        // other stat- commands.
        printStatus(client.EnclaveStatus(ctx, byName<kms::EnclaveStatusRequest>(names)), o.json,
                    &enclaveStatusBlock);
      });
}

void statKey(const std::string& name, std::span<const std::string> args) {
  onNames<statKeyOptions>(
      name, args,
      shortUsage({"ostrel stat-key [-k] [--json] [-a KEY] [-e NAME] [-v VERSION] NAME..."},
                 {kOptAPIKey,
                  enclaveOption("Fetch metadata from key within ENCLAVE."),
                  {"-v, --version VERSION",
                   "Fetch metadata for VERSION. Defaults to latest\n"
                   "currently used key version."},
                  kOptJSON,
                  kOptInsecure}),
      "no key name specified",
      [](const statKeyOptions& o, const std::vector<std::string>& names, kms::Client& client,
         const base::Context& ctx) {
        auto reqs = byName<kms::KeyStatusRequest>(names);
        // The one version flag applies to all names. Values below 0 become 0, so -3 asks for the
        // latest version and 2 stays 2. The explicit type is needed because the literal 0 is an
        // int.
        for (auto& r : reqs) r.Version = std::max<int64_t>(o.version, 0);
        printStatus(client.KeyStatus(ctx, o.enclave, reqs), o.json, &keyStatusBlock);
      });
}

void statPolicy(const std::string& name, std::span<const std::string> args) {
  onNames<getOptions>(
      name, args,
      shortUsage({"ostrel stat-policy [-k] [--json] [-a KEY] [-e NAME] NAME..."},
                 {kOptAPIKey, enclaveOption("Fetch metadata from policy within ENCLAVE."), kOptJSON,
                  kOptInsecure}),
      "no policy name specified",
      [](const getOptions& o, const std::vector<std::string>& names, kms::Client& client,
         const base::Context& ctx) {
        // Sends the same request type as get-policy, but the answers are status values, printed
        // without the rules.
        printStatus(client.PolicyStatus(ctx, o.enclave, byName<kms::PolicyRequest>(names)), o.json,
                    &policyStatusBlock);
      });
}

void lsEnclaves(const std::string& name, std::span<const std::string> args) {
  // Both types are spelled out because Options appears in no parameter and cannot be deduced.
  list<kms::EnclaveStatusResponse, readOptions>(
      name, args,
      shortUsage({"ostrel ls-enclave [-k] [-a KEY] [PREFIX]"}, {kOptAPIKey, kOptInsecure}), false,
      &kms::Client::ListEnclaves, enclaveListHeader(), &enclaveListRow);
}

void lsKeys(const std::string& name, std::span<const std::string> args) {
  list<kms::KeyStatusResponse, lsOptionsInEnclave>(
      name, args,
      shortUsage({"ostrel ls-key [-k] [-a KEY] [-e NAME] [PREFIX]"},
                 {kOptAPIKey, enclaveOption("List keys within ENCLAVE."), kOptInsecure}),
      true, &kms::Client::ListKeys, keyListHeader(), &keyListRow);
}

void lsPolicies(const std::string& name, std::span<const std::string> args) {
  list<kms::PolicyStatusResponse, lsOptionsInEnclave>(
      name, args,
      shortUsage({"ostrel ls-policy [-k] [-a KEY] [-e NAME] [PREFIX]"},
                 {kOptAPIKey, enclaveOption("List policies within ENCLAVE."), kOptInsecure}),
      true, &kms::Client::ListPolicies, policyListHeader(), &policyListRow);
}

void lsIdentities(const std::string& name, std::span<const std::string> args) {
  // PREFIX is sent as typed, without ParseIdentity, so an incomplete identity is accepted here,
  // unlike in get-identity.
  list<kms::IdentityResponse, lsOptionsInEnclave>(
      name, args,
      shortUsage({"ostrel ls-identity [-k] [-a KEY] [-e NAME] [PREFIX]"},
                 {kOptAPIKey, enclaveOption("List identities within ENCLAVE."), kOptInsecure}),
      true, &kms::Client::ListIdentities, identityListHeader(), &identityListRow);
}

}  // namespace ostrel::cmd
