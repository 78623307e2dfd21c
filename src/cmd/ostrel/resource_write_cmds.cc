// Creating and deleting enclaves, keys, policies and identities, and
// assigning policies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/escape.h"
#include "base/base64.h"
#include "base/os_error.h"
#include "base/read_file.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/cluster_options.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/resource_format.h"
#include "cmd/ostrel/short_usage.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "sdk/kms/key_type.h"

namespace ostrel::cmd {

namespace kms = sdk::kms;

namespace {

// A policy travels in one request of at most a million bytes; the file may
// be laid out more loosely than that encoding.
constexpr size_t kMaxPolicyFile = 4 << 20;

usageOption enclaveOption(std::string_view desc) { return {"-e, --enclave ENCLAVE", desc}; }

// Base of the enclave-scoped option types. common registers the connection and enclave flags; each
// derived define calls it first, then adds its own flags and help. A struct that leaves out common
// would parse neither the connection flags nor the enclave.
struct writeOptions : clusterOptions {
  std::string enclave;
  void common(flag::FlagSet& fs) {
    connection(fs);
    flagsEnclave(fs, enclave);
  }
};

struct enclaveWriteOptions : writeOptions {
  void define(flag::FlagSet& fs) {
    common(fs);
    flagsHelp(fs, help);
  }
};

// version and import both default to "not given", and addKey rejects the two together. An empty
// type leaves the choice of key type to the server.
struct addKeyOptions : writeOptions {
  bool version = false;
  std::string type, import;
  void define(flag::FlagSet& fs) {
    common(fs);
    fs.Bool(&version, "version", 0, false, "Add a new key version to an existing key");
    fs.String(&type, "type", 0, "", "Create a key of the given TYPE");
    fs.String(&import, "import", 0, "", "Import KEY instead of generating one");
    flagsHelp(fs, help);
  }
};

// A version of 0 stands for "no version given", so rmKey can tell whether --version was used
// without a separate flag. An explicit 0 therefore behaves like leaving the flag out.
struct rmKeyOptions : writeOptions {
  int64_t version = 0;
  bool all = false;
  void define(flag::FlagSet& fs) {
    common(fs);
    fs.Int(&version, "version", 'v', 0, "Remove the given key version");
    fs.Bool(&all, "all", 0, false, "Delete the entire key and all its versions");
    flagsHelp(fs, help);
  }
};

struct addIdentityOptions : writeOptions {
  bool admin = false, service = false;
  std::vector<std::string> tags;
  void define(flag::FlagSet& fs) {
    common(fs);
    fs.Bool(&admin, "admin", 0, false, "Create identity with enclave admin privileges");
    fs.Bool(&service, "service", 0, false, "Create identity as service account");
    fs.StringList(&tags, "tag", 0, {}, "");
    flagsHelp(fs, help);
  }
};

// Takes the base type, so each option struct in this file can be passed. The enclave is not part
// of the connection: the methods that need it take o.enclave with each call.
std::unique_ptr<kms::Client> client(const clusterOptions& o) {
  return NewClient({{}, o.insecure, o.apiKey});
}

// Looks at the prefix only, to tell a private key from an identity. Text that passes may still be
// malformed; addIdentity leaves that verdict to mtls::ParsePrivateKey.
bool isPrivateKeyText(std::string_view s) {
  return s.size() >= 3 && (s.starts_with("k1:") || s.starts_with("k2:") || s.starts_with("k4:"));
}

}  // namespace

// The type argument here and in the functions below has to stay the one the matching command
// parses into, or the listed flags differ from the accepted ones. clusterOptions belongs to
// addEnclave and rmEnclave, which take the enclave as an argument and so have no --enclave flag.
void listClusterWriteFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<clusterOptions>(fn);
}
// Serves the commands that add no flags of their own: addPolicy, rmPolicy, setPolicy and
// rmIdentity.
void listEnclaveWriteFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<enclaveWriteOptions>(fn);
}
void listAddKeyFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<addKeyOptions>(fn); }
void listRmKeyFlags(const std::function<void(const flag::Flag&)>& fn) { listFlagsOf<rmKeyOptions>(fn); }
void listAddIdentityFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<addIdentityOptions>(fn);
}

void addEnclave(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  // A false result ends the command before any argument is looked at and with nothing sent. The
  // other commands here start the same way.
  if (!parseCommand(
          o, shortUsage({"ostrel add-enclave [-k] [-a KEY] NAME"}, {kOptAPIKey, kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  // The code after these checks relies on Exit not returning: a[0] is read below with no further
  // test.
  if (a.empty()) Exit("no enclave name provided");
  if (a.size() > 1) Exit("too many arguments");
  InterruptContext interrupt;
  auto c = client(o);
  if (base::Error err = c->CreateEnclave(interrupt.Context(), {.Name = a[0]})) {
    // Sees the error first, so that a request the user interrupted can leave here instead of being
    // reported as a failed creation.
    ExitIfCanceled(err);
    Exitf("failed to create enclave '{}': {}", base::Escape(a[0]), err);
  }
}

void rmEnclave(const std::string& name, std::span<const std::string> args) {
  clusterOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o, shortUsage({"ostrel rm-enclave [-k] [-a KEY] NAME..."}, {kOptAPIKey, kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no enclave specified");
  InterruptContext interrupt;
  auto c = client(o);
  // Deletes in argument order with one request per name and stops at the first failure. For "a b
  // c" with b failing, a is already gone and c is never tried.
  for (const std::string& n : a) {
    if (base::Error err = c->DeleteEnclave(interrupt.Context(), {.Name = n})) {
      ExitIfCanceled(err);
      Exitf("failed to delete enclave '{}': {}", base::Escape(n), err);
    }
  }
}

void addKey(const std::string& name, std::span<const std::string> args) {
  addKeyOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel add-key [-k] [-a KEY] [-e NAME] [--type TYPE] [--version] "
                                "[--import KEY] NAME"},
                               {kOptAPIKey,
                                enclaveOption("Create key within ENCLAVE."),
                                {"--version", "Add a new key version to an existing key."},
                                {"--type TYPE",
                                 "Create a key of the given TYPE. If omitted, the server\n"
                                 "selects the key type."},
                                {"--import KEY",
                                 "Import KEY instead of generating one at the KMS server.\n"
                                 "The KEY must be base64 encoded."},
                                kOptInsecure}),
                    args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no key name provided");
  // ImportKey's request below carries no AddVersion, so without this check --version would be
  // dropped silently and the import sent as a plain one.
  if (o.version && !o.import.empty()) Exitf("cannot import key as new version");
  if (a.size() > 1) Exitf("too many arguments");
  // Stays Unspecified without --type. A given type is parsed before the client is made, so an
  // unknown name ends the command with no request sent.
  kms::SecretKeyType type = kms::SecretKeyType::Unspecified;
  if (!o.type.empty()) {
    auto t = kms::ParseSecretKeyType(o.type);
    if (!t) Exit(t.error());
    type = *t;
  }
  InterruptContext interrupt;
  auto c = client(o);
  base::Error err;
  // The two ways to make a key share name, type and enclave and leave their result in err, which
  // is handled once below. An empty --import value counts as absent and takes the CreateKey path.
  if (!o.import.empty()) {
    // Decoded here because the request carries the raw key bytes, not the base64 text; text that
    // does not decode ends the command before anything is sent.
    auto key = base::DecodeBase64(o.import);
    if (!key) Exitf("invalid key format: {}", key.error());
    err = c->ImportKey(interrupt.Context(), o.enclave, {.Name = a[0], .Type = type, .Key = std::move(*key)});
  } else {
    err = c->CreateKey(interrupt.Context(), o.enclave, {.Name = a[0], .Type = type, .AddVersion = o.version});
  }
  if (err) {
    ExitIfCanceled(err);
    Exit(err);
  }
}

void rmKey(const std::string& name, std::span<const std::string> args) {
  rmKeyOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel rm-key [-k] [-a KEY] [-e NAME] [-v VERSION] [--all] NAME"},
                     {kOptAPIKey,
                      enclaveOption("Delete key within ENCLAVE."),
                      {"-v, --version VERSION",
                       "Remove the given key version. Defaults to latest\n"
                       "currently used key version. There is no undo."},
                      {"--all", "Delete the entire key and all its versions. There\nis no undo."},
                      kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no key specified");
  if (a.size() > 1) Exit("too many arguments");
  // One names a single version and the other the whole key, so together they are ambiguous. The
  // test compares with the default 0, which means that "--version 0 --all" passes as --all alone.
  if (o.version != 0 && o.all) Exit("'--version' and '--all' are mutually exclusive");
  InterruptContext interrupt;
  auto c = client(o);
  // The lower bound keeps negative numbers out of the request: -2 is sent as 0, the same as no
  // --version, while 7 stays 7.
  kms::DeleteKeyRequest req{.Name = a[0], .Version = std::max<int64_t>(o.version, 0), .AllVersions = o.all};
  if (base::Error err = c->DeleteKey(interrupt.Context(), o.enclave, req)) {
    ExitIfCanceled(err);
    Exit(err);
  }
}

void addPolicy(const std::string& name, std::span<const std::string> args) {
  enclaveWriteOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel add-policy [-k] [-a KEY] [-e NAME] NAME FILE"},
                     {kOptAPIKey, enclaveOption("Create policy within ENCLAVE."), kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no policy name provided");
  if (a.size() == 1) Exit("no policy file provided");
  if (a.size() > 2) Exit("too many arguments");
  // The limit is 4 << 20, or 4194304 bytes. Reading and parsing both come before the client is
  // made, so a missing, oversized or malformed file costs no request.
  auto data = base::ReadFileAtMost(a[1], kMaxPolicyFile);
  if (!data) Exitf("failed to read policy: {}", data.error());
  auto policy = parsePolicyFile(*data);
  if (!policy) Exitf("invalid policy: {}", policy.error());

  InterruptContext interrupt;
  auto c = client(o);
  // The policy's name comes from the command line; of the parsed file only the allow and deny
  // rules are sent.
  if (base::Error err = c->CreatePolicy(interrupt.Context(), o.enclave,
                                        {.Name = a[0], .Allow = policy->Allow, .Deny = policy->Deny})) {
    ExitIfCanceled(err);
    Exit(err);
  }
}

void rmPolicy(const std::string& name, std::span<const std::string> args) {
  enclaveWriteOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel rm-policy [-k] [-a KEY] [-e NAME] NAME..."},
                     {kOptAPIKey, enclaveOption("Delete policy within ENCLAVE."), kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no policy specified");
  if (a.size() > 1) Exit("too many arguments");
  InterruptContext interrupt;
  auto c = client(o);
  if (base::Error err = c->DeletePolicy(interrupt.Context(), o.enclave, {.Name = a[0]})) {
    ExitIfCanceled(err);
    Exitf("failed to delete policy '{}': {}", base::Escape(a[0]), err);
  }
}

void setPolicy(const std::string& name, std::span<const std::string> args) {
  enclaveWriteOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(o,
                    shortUsage({"ostrel set-policy [-k] [-a KEY] [-e NAME] POLICY IDENTITY"},
                               {kOptAPIKey,
                                enclaveOption("Assign the POLICY to the IDENTITY within ENCLAVE."),
                                kOptInsecure}),
                    args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no policy provided");
  if (a.size() == 1) Exit("no identity provided");
  if (a.size() > 2) Exit("too many arguments");
  // Parsed locally, so a malformed identity ends the command before AssignPolicy is called.
  auto id = mtls::ParseIdentity(a[1]);
  if (!id) Exit(id.error());
  auto c = client(o);
  InterruptContext interrupt;
  if (base::Error err = c->AssignPolicy(interrupt.Context(), o.enclave, {.Policy = a[0], .Identity = *id})) {
    ExitIfCanceled(err);
    Exitf("failed to assign policy '{}': {}", base::Escape(a[0]), err);
  }
}

void addIdentity(const std::string& name, std::span<const std::string> args) {
  addIdentityOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage(
              {"ostrel add-identity [-k] [-a KEY] [-e NAME] [--admin] [--service] [IDENTITY]..."},
              {kOptAPIKey,
               enclaveOption("Create identity within ENCLAVE."),
               {"--admin", "Create identity with enclave admin privileges."},
               {"--service", "Create identity as service account."},
               kOptInsecure}),
          args, fs))
    return;
  // The privilege choice below tests admin first, so without this check both flags together would
  // send an admin service account.
  if (o.admin && o.service)
    Exitf("'--admin' and '--service' are incompatible. Service accounts always inherit the "
          "privileges of the identity creating them");
  auto tags = parseTags(o.tags);
  if (!tags) Exit(tags.error());
  auto c = client(o);
  InterruptContext interrupt;

  // One request is reused for all identities of the command; only Identity changes between sends,
  // so they share privilege and tags. With --admin the privilege is Admin, with --service None,
  // and with neither User.
  kms::CreateIdentityRequest req{
      .Privilege = o.admin ? kms::Privilege::Admin : o.service ? kms::Privilege::None : kms::Privilege::User,
      .IsServiceAccount = o.service,
      .Tags = std::move(*tags)};
  // A copy, because the loop below overwrites private keys in place and fs.Args() is still the
  // parsed command line.
  std::vector<std::string> ids(fs.Args().begin(), fs.Args().end());
  // With no identity given, a key pair is made on this side and only its identity is sent. The key
  // is printed after the server has accepted the identity, so a refused request never shows a key
  // that does not work.
  if (ids.empty()) {
    auto key = mtls::GenerateKey();
    if (!key) Exitf("failed to generate API key: {}", key.error());
    req.Identity = key->Identity();
    if (base::Error err = c->CreateIdentity(interrupt.Context(), o.enclave, req)) {
      ExitIfCanceled(err);
      Exitf("failed to create identity: {}", err);
    }
    base::FileWriter out(1);
    if (base::Error err = writeText(out, apiKeyReport(key->String(), key->Identity().String()))) Exit(err);
    return;
  }
  // Private keys become their identities before anything is sent, so that a
  // key is never sent and a bad argument stops the command early.
  for (std::string& arg : ids) {
    if (isPrivateKeyText(arg)) {
      auto key = mtls::ParsePrivateKey(arg);
      // The rejected text may be a mistyped private key, so it is masked before it reaches the
      // terminal.
      if (!key) Exitf("'{}' does not seem to be an identity", base::Escape(MaskSecret(arg)));
      arg = key->Identity().String();
    } else if (!arg.starts_with("h1:")) {
      Exitf("'{}' does not seem to be an identity", base::Escape(MaskSecret(arg)));
    }
  }
  // Parses and sends one identity at a time, so a failure at the second leaves the first created.
  // Messages may show arg unmasked here, since by now it starts with "h1:" or was derived from a
  // key.
  for (const std::string& arg : ids) {
    auto id = mtls::ParseIdentity(arg);
    if (!id) Exitf("failed to create identity '{}': {}", base::Escape(arg), id.error());
    req.Identity = *id;
    if (base::Error err = c->CreateIdentity(interrupt.Context(), o.enclave, req)) {
      ExitIfCanceled(err);
      Exitf("failed to create identity '{}': {}", base::Escape(arg), err);
    }
  }
}

void rmIdentity(const std::string& name, std::span<const std::string> args) {
  enclaveWriteOptions o;
  flag::FlagSet fs(name);
  if (!parseCommand(
          o,
          shortUsage({"ostrel rm-identity [-k] [-a KEY] [-e NAME] NAME..."},
                     {kOptAPIKey, enclaveOption("Delete identity within ENCLAVE."), kOptInsecure}),
          args, fs))
    return;
  const auto& a = fs.Args();
  if (a.empty()) Exit("no identity specified");
  auto c = client(o);
  InterruptContext interrupt;
  // Works through the arguments in order and stops at the first that fails to parse or delete;
  // earlier deletions stand. Private keys are not converted as in addIdentity, so an argument may
  // still be one and is masked in both messages.
  for (const std::string& arg : a) {
    auto id = mtls::ParseIdentity(arg);
    if (!id) Exitf("failed to delete identity {}: {}", base::Escape(MaskSecret(arg)), id.error());
    if (base::Error err = c->DeleteIdentity(interrupt.Context(), o.enclave, {.Identity = *id})) {
      ExitIfCanceled(err);
      Exitf("failed to delete identity {}: {}", base::Escape(MaskSecret(arg)), err);
    }
  }
}

}  // namespace ostrel::cmd
