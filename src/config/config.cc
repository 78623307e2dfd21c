/*
 * Turns YAML text into a Config, or into an error that mostly names the line at fault. ReadFile
 * feeds a size-limited descriptor to Read, which collects the text for Parse. Parse settles the
 * version first, then walks the sections: mapping checks a section's keys and hands back Fields,
 * from which text and stringSlice take values. HSM entries are appended in a fixed order, whatever
 * their order in the file, and a key from the environment comes last. The first error ends
 * parsing, and no partial Config is returned.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "base/os_error.h"
#include "hsm/check_plain_http.h"
#include "hsm/entrust_key_control.h"
#include "hsm/fortanix_dsm.h"
#include "hsm/hashicorp_vault.h"
#include "hsm/key.h"
#include "hsm/ostrel.h"
#include "hsm/thales_cipher_trust_manager.h"
#include "internal/log/logger.h"
#include "mtls/private_key.h"

namespace ostrel::config {

namespace {

// Node kinds as the messages number them.
constexpr int kDocument = 1, kSequence = 2, kMapping = 4, kScalar = 8;

// Null counts as a scalar here, and an undefined node falls through to the document number.
int kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return kSequence;
    case YAML::NodeType::Map: return kMapping;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null: return kScalar;
    default: return kDocument;
  }
}

// yaml-cpp counts lines from 0 and uses a negative line for a node without a position. Messages
// count from 1, so 0 stands for "no position".
int lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.line < 0 ? 0 : m.line + 1;
}

// A mapping whose keys were checked against a schema: each key once.
struct Fields {
  // The key node is kept beside the value because its position is what a duplicate-key message
  // needs. Iteration follows the sorted names, not the order in the file.
  std::map<std::string, std::pair<YAML::Node, YAML::Node>> m;  // key -> (key node, value)
  bool has(const std::string& k) const { return m.count(k) != 0; }
  // The value, or an undefined node.
  YAML::Node get(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? YAML::Node(YAML::NodeType::Undefined) : it->second.second;
  }
  int line(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? 0 : lineOf(it->second.first);
  }
};

// A key with nothing after it, as in "admin:", is thereby the same as a key left out. An empty
// mapping, "admin: {}", is not absent: mapping returns Fields without entries for it.
bool absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// The mapping's keys against the schema's: no other key, none twice.
// A null or missing node is an absent section (nullopt).
base::Result<std::optional<Fields>> mapping(const YAML::Node& n, std::string_view section,
                                            std::initializer_list<std::string_view> keys,
                                            bool freeKeys = false) {
  if (absent(n)) return std::optional<Fields>();
  if (!n.IsMap())
    return base::Fail(base::Errorf("config: line {}: '{}' must be a mapping, not YAML type {}",
                                   lineOf(n), section, kindOf(n)));
  Fields f;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node k = it->first;  // a copy: the iterator yields a temporary pair
    if (!k.IsScalar())
      return base::Fail(base::Errorf("config: line {}: a key in '{}' must be a text", lineOf(k), section));
    const std::string key = k.Scalar();
    // With freeKeys the names are chosen by the user, so only the text and duplicate checks apply.
    if (!freeKeys && std::find(keys.begin(), keys.end(), key) == keys.end())
      return base::Fail(base::Errorf("config: line {}: unknown field '{}' in '{}'", lineOf(k), key, section));
    if (f.has(key))
      return base::Fail(base::Errorf("config: line {}: key '{}' already set in '{}' at line {}",
                                     lineOf(k), key, section, f.line(key)));
    f.m.emplace(key, std::make_pair(k, it->second));
  }
  return std::optional<Fields>(std::move(f));
}

// A missing key and a null one both give an empty text, so callers that require a value test for
// empty. Numbers and booleans are scalars too and come back as written: 123 gives "123".
base::Result<std::string> text(const Fields& f, const std::string& key, std::string_view section) {
  YAML::Node v = f.get(key);
  if (absent(v)) return std::string();
  if (!v.IsScalar())
    return base::Fail(base::Errorf("config: line {}: '{}' in '{}' must be a text, not YAML type {}",
                                   lineOf(v), key, section, kindOf(v)));
  return v.Scalar();
}

// A list written as a sequence of texts or as one text.
base::Result<std::vector<std::string>> stringSlice(const Fields& f, const std::string& key,
                                                   std::string_view section) {
  // Missing or null gives an empty list, whereas an empty text gives a list with one empty entry.
  // A null inside a sequence also becomes an empty entry, so positions are kept.
  YAML::Node v = f.get(key);
  std::vector<std::string> out;
  if (absent(v)) return out;
  if (v.IsScalar()) {
    out.push_back(v.Scalar());
    return out;
  }
  if (!v.IsSequence())
    return base::Fail(base::Errorf("config: line {}: '{}' in '{}': unexpected YAML type: {}",
                                   lineOf(v), key, section, kindOf(v)));
  for (const YAML::Node& item : v) {
    if (!item.IsScalar() && !item.IsNull())
      return base::Fail(base::Errorf("config: line {}: '{}' in '{}': unexpected YAML type: {}",
                                     lineOf(item), key, section, kindOf(item)));
    out.push_back(item.IsNull() ? "" : item.Scalar());
  }
  return out;
}

// Accepts an optional sign and decimal digits: "+5" and "-3" pass, while "-", "1_000" and "0x10"
// do not. The size is not checked, so the caller still has to handle a number that does not fit.
bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits at each slash and refuses empty, "." and ".." parts, so a leading, trailing or doubled
// slash fails as well. For "a/" the first part is "a" and i becomes 2; the next search finds no
// slash, and the part from 2 to the end is empty. "a/b" passes.
base::Error checkMountPath(std::string_view path, std::string_view what) {
  if (path.empty()) return {};  // the kind's default
  size_t i = 0;
  for (;;) {
    size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == "." || part == "..")
      return base::Errorf("config: invalid {} path {}: a part is empty, \".\" or \"..\"", what,
                          base::Quote(path));
    if (slash == std::string_view::npos) return {};
    i = slash + 1;
  }
}

struct clientTLS {
  std::string key, cert, password;
};

// An absent section is no error and gives three empty texts. The password is accepted here for
// every caller; those that do not support one have to refuse it themselves.
base::Result<clientTLS> tlsCertificate(const YAML::Node& n, std::string_view section) {
  auto f = mapping(n, section, {"key", "cert", "password"});
  if (!f) return base::Fail(f.error());
  clientTLS t;
  if (!*f) return t;
  auto key = text(**f, "key", section);
  auto cert = text(**f, "cert", section);
  auto pw = text(**f, "password", section);
  // All three are read before any is examined, so with several bad fields the one reported is the
  // first in the order key, cert, password.
  for (auto* r : {&key, &cert, &pw})
    if (!*r) return base::Fail(r->error());
  return clientTLS{*key, *cert, *pw};
}

// Fills a transit kind from its section.
base::Error vaultSection(const YAML::Node& n, std::string_view section, std::string_view vendor,
                         hsm::vaultKind& v) {
  auto f = mapping(n, section, {"server", "tls", "transit", "approle", "kubernetes"});
  if (!f) return f.error();
  // The section must be present: an absent one would leave the optional empty, and it is
  // dereferenced here without a test. Parse skips absent products before calling.
  const Fields& s = **f;
  auto server = text(s, "server", section);
  if (!server) return server.error();
  v.Endpoint = *server;
  if (base::Error err = hsm::CheckPlainHTTP(v.Endpoint)) return err;

  // In each row fields and into run in parallel: the text of the n-th field goes to the n-th
  // pointer. A new field must be added to both at the same place, or values land in the wrong
  // member.
  struct Sub {
    const char* key;
    std::initializer_list<std::string_view> fields;
    std::vector<std::string*> into;
  } subs[] = {
      {"transit", {"namespace", "path", "key"}, {&v.TransitNamespace, &v.TransitPath, &v.TransitKey}},
      {"approle", {"namespace", "path", "id", "secret"},
       {&v.AppRoleNamespace, &v.AppRolePath, &v.AppRoleID, &v.AppRoleSecret}},
      {"kubernetes", {"namespace", "path", "role", "jwt"},
       {&v.KubernetesNamespace, &v.KubernetesPath, &v.KubernetesRole, &v.KubernetesJWT}},
  };
  for (auto& sub : subs) {
    const std::string name = std::string(section) + "." + sub.key;
    auto sf = mapping(s.get(sub.key), name, sub.fields);
    if (!sf) return sf.error();
    // An absent subsection leaves the members as constructed, but a present one writes all of
    // them. "transit: {key: k}" sets the key to "k" and both namespace and path to an empty text.
    if (!*sf) continue;
    size_t i = 0;
    for (std::string_view field : sub.fields) {
      auto t = text(**sf, std::string(field), name);
      if (!t) return t.error();
      *sub.into[i++] = *t;
    }
  }
  // The paths are checked after all subsections are stored, and this includes values that were not
  // in the file. Vendor and subsection form the message, as in "invalid Hashicorp Vault transit
  // path".
  for (auto [path, what] : {std::pair{&v.TransitPath, "transit"}, {&v.AppRolePath, "approle"},
                            {&v.KubernetesPath, "kubernetes"}})
    if (base::Error err = checkMountPath(*path, fmt::format("{} {}", vendor, what))) return err;

  auto tls = tlsCertificate(s.get("tls"), std::string(section) + ".tls");
  if (!tls) return tls.error();
  // tlsCertificate knows a password field, so it is turned down here, worded like an unknown
  // field. An empty password passes unnoticed.
  if (!tls->password.empty())
    return base::Errorf("config: unknown field 'password' in {} TLS configuration", vendor);
  v.TLSClientCertificate = tls->cert;
  v.TLSClientKey = tls->key;
  return {};
}

// Looks for the version without applying the schema, so a file of another version is told about
// its version and not about fields this one does not know. The first matching key decides; a
// second one is left for mapping to report.
base::Result<std::string> findVersion(const std::vector<YAML::Node>& docs) {
  // Exactly one document is required: empty input and several documents are both refused. A null
  // document that has a position continues and fails below for having no version.
  if (docs.size() != 1 || !docs[0].IsDefined() || (docs[0].IsNull() && docs[0].Mark().line < 0))
    return base::Fail(base::Error::New("config: invalid config format"));
  const YAML::Node& root = docs[0];
  if (!root.IsMap()) return base::Fail(base::Error::New("config file contains no version"));
  for (auto it = root.begin(); it != root.end(); ++it) {
    const YAML::Node k = it->first;  // a copy: the iterator yields a temporary pair
    if (!k.IsScalar() || k.Scalar() != "version") continue;
    // yaml-cpp gives plain scalars the tag "?", while a quoted one gets another, so version must
    // be written without quotes as a key. The value is not restricted in this way.
    if (k.Tag() != "?")  // quoted or tagged: not a plain scalar
      return base::Fail(base::Errorf("config: invalid version at line '{}'", lineOf(k)));
    const YAML::Node v = it->second;
    // Returned as an empty text, which Parse then rejects as an invalid version.
    if (v.IsNull()) return std::string();
    if (!v.IsScalar())
      return base::Fail(base::Errorf("config: invalid version at line '{}'", lineOf(v)));
    return v.Scalar();
  }
  return base::Fail(base::Error::New("config file contains no version"));
}

}  // namespace

base::Result<Config> Parse(std::string_view input) {
  std::vector<YAML::Node> docs;
  // yaml-cpp reports syntax errors by throwing. They are caught here so that callers see only a
  // Result.
  try {
    docs = YAML::LoadAll(std::string(input));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  auto version = findVersion(docs);
  if (!version) return base::Fail(version.error());
  if (*version != "v1")
    return base::Fail(base::Errorf("invalid server config version '{}'", *version));

  auto rootF = mapping(docs[0], "config",
                       {"version", "address", "admin", "heartbeat", "min_write_quorum", "tls", "hsm"});
  if (!rootF) return base::Fail(rootF.error());
  // The double dereference needs no test for an absent section, as findVersion has already
  // established that the document is a mapping.
  const Fields& root = **rootF;
  Config cfg;

  auto addr = text(root, "address", "config");
  if (!addr) return base::Fail(addr.error());
  cfg.Addr = *addr;

  auto adminF = mapping(root.get("admin"), "admin", {"identity"});
  if (!adminF) return base::Fail(adminF.error());
  // Kept as text for now. It is parsed only after the tls fields and the top-level hsm keys have
  // been checked, so errors there are reported before a bad identity.
  std::string adminID;
  if (*adminF) {
    auto id = text(**adminF, "identity", "admin");
    if (!id) return base::Fail(id.error());
    adminID = *id;
  }

  if (YAML::Node hb = root.get("heartbeat"); !absent(hb)) {
    // A plain 500 has no unit and is refused with a hint. The quoted "500" has a different tag, so
    // it passes this test and is left to ParseDuration, as is 500ms.
    if (!hb.IsScalar() || (hb.Tag() == "?" && isInteger(hb.Scalar())))
      return base::Fail(base::Errorf(
          "config: line {}: invalid heartbeat: a duration text such as \"500ms\" is required", lineOf(hb)));
    auto d = base::ParseDuration(hb.Scalar());
    if (!d) return base::Fail(base::Errorf("config: line {}: invalid heartbeat: {}", lineOf(hb), d.error()));
    cfg.Heartbeat = *d;
  }

  if (YAML::Node q = root.get("min_write_quorum"); !absent(q)) {
    int64_t v = 0;
    try {
      // The throw joins the path of a failed conversion: text that is no integer and an integer
      // too large for 64 bits end in the same message.
      if (!q.IsScalar() || !isInteger(q.Scalar())) throw YAML::BadConversion(q.Mark());
      v = q.as<int64_t>();
    } catch (const YAML::Exception&) {
      return base::Fail(base::Errorf("config: line {}: min_write_quorum must be an integer", lineOf(q)));
    }
    cfg.MinWriteQuorum = v;
  }
  // isInteger lets a minus sign through, so "-1" converts without error and is stopped here.
  if (cfg.MinWriteQuorum < 0)
    return base::Fail(base::Error::New("config: min_write_quorum must not be negative"));

  // The whole schema is checked before anything is built.
  auto tlsF = mapping(root.get("tls"), "tls", {"certs", "ca", "internal"});
  if (!tlsF) return base::Fail(tlsF.error());
  // The entries wait here until the hsm keys are checked, so no warning about a certificate is
  // logged for a file that fails before then.
  std::vector<clientTLS> certs;
  std::string ca, internalKey;
  if (*tlsF) {
    const Fields& t = **tlsF;
    if (YAML::Node list = t.get("certs"); !absent(list)) {
      if (!list.IsSequence())
        return base::Fail(base::Errorf("config: line {}: 'tls.certs' must be a list, not YAML type {}",
                                       lineOf(list), kindOf(list)));
      for (const YAML::Node& entry : list) {
        auto c = tlsCertificate(entry, "tls.certs");
        if (!c) return base::Fail(c.error());
        certs.push_back(*c);
      }
    }
    auto c = text(t, "ca", "tls");
    if (!c) return base::Fail(c.error());
    ca = *c;
    auto in = mapping(t.get("internal"), "tls.internal", {"key"});
    if (!in) return base::Fail(in.error());
    if (*in) {
      auto k = text(**in, "key", "tls.internal");
      if (!k) return base::Fail(k.error());
      internalKey = *k;
    }
  }

  // Checks only the names of the HSM kinds. The contents of each section are checked where it is
  // built, further down.
  auto hsmF = mapping(root.get("hsm"), "hsm",
                      {"varrok", "ostrel", "hashicorp", "openssf", "entrust", "fortanix", "thales", "pkcs11"});
  if (!hsmF) return base::Fail(hsmF.error());

  if (!adminID.empty()) {
    auto id = mtls::ParseIdentity(adminID);
    if (!id) return base::Fail(base::Errorf("invalid admin identity: {}", id.error()));
    cfg.Admin = *id;
  }

  // Decided by the presence of the section, not its contents: "tls: {}" sets a TLSConfig without
  // certificates, while no section leaves cfg.TLS untouched.
  if (*tlsF) {
    TLSConfig t;
    t.RootCAs = ca;
    // The order of the file is kept. A password brings a warning, which names the key but not the
    // password, and is still passed on.
    for (const clientTLS& c : certs) {
      if (!c.password.empty())
        internal::log::Warnf(
            "password encrypted private keys are deprecated. Consider using a plain private key for {}", c.key);
      t.Certificates.push_back({c.key, c.cert, c.password});
    }
    // The value was read to validate it and to give this warning; it is not stored in cfg.
    if (!internalKey.empty())
      internal::log::Warn("the config field 'tls.internal.key' is deprecated and is no longer honored");
    cfg.TLS = std::move(t);
  }

  if (*hsmF) {
    const Fields& h = **hsmF;
    // The schema of every section first, so that no section is half built.
    auto varrokF = mapping(h.get("varrok"), "hsm.varrok", {"ostrel"});
    if (!varrokF) return base::Fail(varrokF.error());
    // Without a varrok section this is an undefined node, which mapping treats as absent, so both
    // cases share the code below.
    YAML::Node inCluster = *varrokF ? (**varrokF).get("ostrel") : YAML::Node(YAML::NodeType::Undefined);
    const std::initializer_list<std::string_view> ostrelKeys = {"server", "enclave", "key", "auth"};
    auto newF = mapping(inCluster, "hsm.varrok.ostrel", ostrelKeys);
    if (!newF) return base::Fail(newF.error());
    // The deprecated section is checked against the same keys even when it ends up ignored, so an
    // unknown field in it still fails the whole file.
    auto oldF = mapping(h.get("ostrel"), "hsm.ostrel", ostrelKeys);
    if (!oldF) return base::Fail(oldF.error());
    std::optional<Fields> ostrelSection = std::move(*newF);
    // The newer section wins as a whole; single fields are not merged. The old one is used only
    // when the new one is absent.
    if (*oldF) {
      internal::log::Warn(
          "The 'ostrel:' configuration section is deprecated and will be removed. Use 'varrok: ostrel:'");
      if (ostrelSection)
        internal::log::Warn(
            "Both 'ostrel:' and 'varrok: ostrel:' configuration sections are present. The deprecated "
            "'ostrel:' section is ignored");
      else
        ostrelSection = std::move(*oldF);
    }

    if (ostrelSection) {
      // Whichever section was taken, messages from here on use the name "hsm.varrok.ostrel".
      const Fields& s = *ostrelSection;
      auto servers = stringSlice(s, "server", "hsm.varrok.ostrel");
      auto enclave = text(s, "enclave", "hsm.varrok.ostrel");
      auto key = text(s, "key", "hsm.varrok.ostrel");
      if (!servers) return base::Fail(servers.error());
      if (!enclave) return base::Fail(enclave.error());
      if (!key) return base::Fail(key.error());
      auto authF = mapping(s.get("auth"), "hsm.varrok.ostrel.auth", {"key"});
      if (!authF) return base::Fail(authF.error());
      // Type errors come first, then missing values in the order server, enclave, key, auth. An
      // "auth: {}" is present and passes; its empty key text then goes to ParsePrivateKey.
      if (servers->empty()) return base::Fail(base::Error::New("config: missing Ostrel server endpoints"));
      if (enclave->empty()) return base::Fail(base::Error::New("config: missing Ostrel enclave"));
      if (key->empty()) return base::Fail(base::Error::New("config: missing Ostrel key"));
      if (!*authF)
        return base::Fail(base::Error::New("config: missing Ostrel authentication credentials"));
      std::string apiKeyText;
      if (*authF) {
        auto k = text(**authF, "key", "hsm.varrok.ostrel.auth");
        if (!k) return base::Fail(k.error());
        apiKeyText = *k;
      }
      auto apiKey = mtls::ParsePrivateKey(apiKeyText);
      if (!apiKey) return base::Fail(base::Errorf("config: invalid private key for Ostrel: {}", apiKey.error()));
      // Created after every check has passed, so an entry in cfg.HSMs is complete.
      auto o = std::make_shared<hsm::Ostrel>();
      o->Endpoints = *servers;
      o->Enclave = *enclave;
      o->Key = *key;
      o->APIKey = std::make_shared<const mtls::PrivateKey>(std::move(*apiKey));
      cfg.HSMs.push_back(std::move(o));
    }

    struct VaultLike {
      const char* vendorKey;
      const char* productKey;
      const char* vendor;
      bool bao;
    } vaults[] = {{"hashicorp", "vault", "Hashicorp Vault", false},
                  {"openssf", "openbao", "OpenSSF OpenBao", true}};
    // Both products share one schema and one set of members, so vaultSection fills either through
    // the common vaultKind, and the table supplies the names that differ.
    for (const VaultLike& vl : vaults) {
      const std::string outer = std::string("hsm.") + vl.vendorKey;
      auto of = mapping(h.get(vl.vendorKey), outer, {vl.productKey});
      if (!of) return base::Fail(of.error());
      // An absent vendor or product adds no HSM, and skipping it here is what lets vaultSection
      // dereference its section. "vault: {}" is present and is built with empty values.
      if (!*of || absent((**of).get(vl.productKey))) continue;
      std::shared_ptr<hsm::vaultKind> v;
      if (vl.bao) v = std::make_shared<hsm::OpenBao>();
      else v = std::make_shared<hsm::HashicorpVault>();
      if (base::Error err = vaultSection((**of).get(vl.productKey), outer + "." + vl.productKey, vl.vendor, *v))
        return base::Fail(err);
      cfg.HSMs.push_back(std::move(v));
    }

    {
      auto of = mapping(h.get("entrust"), "hsm.entrust", {"keycontrol"});
      if (!of) return base::Fail(of.error());
      if (*of) {
        auto kf = mapping((**of).get("keycontrol"), "hsm.entrust.keycontrol",
                          {"server", "vault", "key", "username", "password"});
        if (!kf) return base::Fail(kf.error());
        if (*kf) {
          auto e = std::make_shared<hsm::EntrustKeyControl>();
          std::pair<const char*, std::string*> fields[] = {{"server", &e->Endpoint}, {"vault", &e->VaultID},
                                                           {"key", &e->KeyName}, {"username", &e->Username},
                                                           {"password", &e->Password}};
          // The pointers lead into the object itself, so it must stay alive through the loop; it
          // is moved into cfg.HSMs only afterwards.
          for (auto& [k, into] : fields) {
            auto t = text(**kf, k, "hsm.entrust.keycontrol");
            if (!t) return base::Fail(t.error());
            *into = *t;
          }
          if (base::Error err = hsm::CheckPlainHTTP(e->Endpoint)) return base::Fail(err);
          cfg.HSMs.push_back(std::move(e));
        }
      }
    }

    {
      // The keys under pkcs11 are names picked by the user, hence free keys here, while the fields
      // of each entry follow a fixed schema.
      auto pf = mapping(h.get("pkcs11"), "hsm.pkcs11", {}, /*freeKeys=*/true);
      if (!pf) return base::Fail(pf.error());
      if (*pf) {
        // The entries are checked before the kind is refused, so a misspelled field is reported
        // first. They are visited by name: with "b" written above "a", an error in "a" comes
        // first. An empty pkcs11 section is accepted.
        for (const auto& [name, kv] : (**pf).m) {
          const std::string section = "hsm.pkcs11." + name;
          auto ef = mapping(kv.second, section, {"module", "token", "slot", "pin", "key"});
          if (!ef) return base::Fail(ef.error());
        }
        if (!(**pf).m.empty())
          return base::Fail(base::Error::New("config: PKCS#11 HSMs are not supported"));
      }
    }

    {
      auto of = mapping(h.get("fortanix"), "hsm.fortanix", {"dsm"});
      if (!of) return base::Fail(of.error());
      if (*of) {
        auto df = mapping((**of).get("dsm"), "hsm.fortanix.dsm", {"server", "key", "api_key"});
        if (!df) return base::Fail(df.error());
        if (*df) {
          auto d = std::make_shared<hsm::FortanixDSM>();
          auto servers = stringSlice(**df, "server", "hsm.fortanix.dsm");
          auto key = text(**df, "key", "hsm.fortanix.dsm");
          auto api = text(**df, "api_key", "hsm.fortanix.dsm");
          if (!servers) return base::Fail(servers.error());
          if (!key) return base::Fail(key.error());
          if (!api) return base::Fail(api.error());
          // Each endpoint is checked, and one refused address rejects the whole configuration
          // rather than just dropping out of the list.
          for (const std::string& e : *servers)
            if (base::Error err = hsm::CheckPlainHTTP(e)) return base::Fail(err);
          d->Endpoints = *servers;
          d->KeyName = *key;
          d->APIKey = *api;
          cfg.HSMs.push_back(std::move(d));
        }
      }
    }

    {
      auto of = mapping(h.get("thales"), "hsm.thales", {"ciphertrust_manager"});
      if (!of) return base::Fail(of.error());
      if (*of) {
        const char* section = "hsm.thales.ciphertrust_manager";
        auto cf = mapping((**of).get("ciphertrust_manager"), section,
                          {"server", "key", "username", "password", "domain", "client_id", "tls"});
        if (!cf) return base::Fail(cf.error());
        if (*cf) {
          auto t = std::make_shared<hsm::ThalesCipherTrustManager>();
          auto servers = stringSlice(**cf, "server", section);
          if (!servers) return base::Fail(servers.error());
          // Missing fields are stored as empty texts and are not reported here, in contrast to the
          // Ostrel section.
          std::pair<const char*, std::string*> fields[] = {{"key", &t->KeyName}, {"username", &t->Username},
                                                           {"password", &t->Password}, {"domain", &t->Domain},
                                                           {"client_id", &t->ClientID}};
          for (auto& [k, into] : fields) {
            auto v = text(**cf, k, section);
            if (!v) return base::Fail(v.error());
            *into = *v;
          }
          auto tls = tlsCertificate((**cf).get("tls"), std::string(section) + ".tls");
          if (!tls) return base::Fail(tls.error());
          // As with the transit kinds, the shared TLS reader accepts a password and this kind
          // refuses it unless it is empty.
          if (!tls->password.empty())
            return base::Fail(base::Error::New(
                "config: unknown field 'password' in Thales CipherTrust Manager TLS configuration"));
          for (const std::string& e : *servers)
            if (base::Error err = hsm::CheckPlainHTTP(e)) return base::Fail(err);
          t->Endpoints = *servers;
          t->TLSClientCertificate = tls->cert;
          t->TLSClientKey = tls->key;
          cfg.HSMs.push_back(std::move(t));
        }
      }
    }
  }

  // Looked up even when the file has no hsm section. The key is added to the configured HSMs, not
  // put in their place. A variable that is set but empty still goes through ParseKey.
  if (const char* env = std::getenv("VARROK_KMS_HSM_KEY")) {
    auto key = hsm::ParseKey(env);
    if (!key) return base::Fail(base::Errorf("config: invalid HSM key in {}: {}", "VARROK_KMS_HSM_KEY", key.error()));
    cfg.HSMs.push_back(std::make_shared<hsm::Key>(std::move(*key)));
  }
  return cfg;
}

// Collects everything before parsing, because LoadAll takes the complete text. A read of 0 bytes
// is the end of input, and a read error discards what was collected.
base::Result<Config> Read(base::Reader& in) {
  std::string data;
  uint8_t buf[8192];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  return Parse(data);
}

// A configuration file is a few kilobytes; the path may name a device or a
// pipe that never ends.
constexpr size_t kMaxConfigFile = 1 << 20;

// Errors from opening, reading and closing carry the path, whereas those from Parse do not.
base::Result<Config> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  // Borrows the descriptor without closing it; that happens once, after Read has returned.
  struct fdReader final : base::Reader {
    int fd;
    std::string path;
    size_t total = 0;
    base::Result<size_t> Read(std::span<uint8_t> b) override {
      for (;;) {
        // Asks for at most one byte beyond the limit. After exactly 1048576 bytes it asks for 1
        // more: 0 means the file just fits, 1 makes the total 1048577 and fails. That failure ends
        // Read, so the subtraction cannot wrap.
        ssize_t n = ::read(fd, b.data(), std::min(b.size(), kMaxConfigFile + 1 - total));
        if (n >= 0) {
          total += static_cast<size_t>(n);
          if (total > kMaxConfigFile)
            return base::Fail(base::NewPathError(
                "read", path, fmt::format("file is larger than {} bytes", kMaxConfigFile)));
          return static_cast<size_t>(n);
        }
        // A signal may interrupt the read before any data arrives; the loop then tries again.
        if (errno != EINTR) return base::Fail(base::NewPathError("read", path, errno));
      }
    }
  } r;
  r.fd = fd;
  r.path = path;
  auto cfg = Read(r);
  // The close stands first in the condition so that it runs in every case. Its own failure is
  // reported only when parsing succeeded, and so does not hide an earlier error.
  if (::close(fd) != 0 && cfg) return base::Fail(base::NewPathError("close", path, errno));
  return cfg;
}

}  // namespace ostrel::config
