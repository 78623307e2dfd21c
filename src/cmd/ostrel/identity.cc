/*
 * Turns a key, a certificate or an HSM into the identity that peers check, and creates new keys
 * and certificates. identity() parses the flags, rejects combinations that contradict each other,
 * and then picks one path: the HSMs of a config file, a key and certificate pair to write, a new
 * key, or a single argument tried as HSM key, API key and file in that order. Errors end the
 * process through Exit or Exitf, and the code after such a check relies on them not returning.
 * Error texts that may quote the argument pass through masker first.
 */
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/escape.h"
#include "base/os_error.h"
#include "base/read_file.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/launcher.h"
#include "config/config.h"
#include "hsm/key.h"
#include "internal/crypto/x5O9/cert_pool.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/write_certificate.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace ostrel::cmd {

namespace x5O9 = internal::crypto::x5O9;

namespace {

// A certificate or key file; a CA bundle of many certificates is still far
// below this.
constexpr size_t kMaxPEMFile = 8 << 20;

// Printed as it stands by the usage callback in identity(). It is the only help text, since
// define() registers its flags with empty descriptions, so a new flag has to be added here too.
constexpr std::string_view kIdentityUsage =
    "Usage:\n"
    "    ostrel identity [--json] [HSM-KEY | KEY | FILE]\n"
    "    ostrel identity [--json] [--key FILE] [--cert FILE] [KEY]\n"
    "    ostrel identity [--json] [--config FILE]\n"
    "\n"
    "Options:\n"
    "    --key FILE                  Private key file path.\n"
    "    --cert FILE                 Certificate file path.\n"
    "    --config FILE               Generate private keys and identites\n"
    "                                using the HSMs in the config file.\n"
    "    --json                      Print output in JSON format.\n";

// Ends with a newline because the callers append a sentence about what peers need directly after
// it.
constexpr std::string_view kShareable =
    "The identity is not a secret and can be shared securely.\n";

// Flag values of one run. An empty string means the flag was not given, which is how identity()
// chooses its path.
struct identityOptions {
  std::string key, cert, config;
  bool json = false, help = false;
  void define(flag::FlagSet& fs) {
    fs.String(&key, "key", 0, "", "");
    fs.String(&cert, "cert", 0, "", "");
    fs.String(&config, "config", 0, "", "");
    fs.Bool(&json, "json", 0, false, "");
    flagsHelp(fs, help);
  }
};

// The argument shown in error texts: a key-like text never appears whole,
// and control characters appear escaped.
struct masker {
  // The raw command line argument, or empty when there was none.
  std::string arg;
  std::string operator()(std::string msg) const {
    // For example, k4:nosuchkeyfile is shown as k4:***, so a mistyped key that ends up treated as
    // a file name stays hidden.
    const std::string shown = base::Escape(MaskSecret(arg));
    // The empty case must return here: searching for an empty string matches everywhere, and the
    // replace loop below would not advance.
    if (arg.empty() || shown == arg) return msg;
    // Path errors already show the argument escaped.
    for (const std::string& form : {arg, base::Escape(arg)})
      for (size_t at = msg.find(form); at != std::string::npos; at = msg.find(form, at + shown.size()))
        msg.replace(at, form.size(), shown);
    return msg;
  }
};

// Gives the text form of the key, or an empty string when the key cannot be marshalled.
std::string keyText(const mtls::PrivateKey& k) {
  auto t = k.MarshalText();
  return t ? *t : "";
}

// Indents by two on a terminal and stays on one line otherwise, with a closing newline in both
// cases.
void writeJSON(const nlohmann::ordered_json& j) {
  std::string out = (isTerminal() ? j.dump(2) : j.dump()) + "\n";
  // Standard output is buffered, so a full disk or a closed pipe may show up only at the flush;
  // checking both calls turns that into an error exit.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    Exitf("write /dev/stdout: {}", std::strerror(errno));
}

// An ordered_json keeps insertion order, so key comes before identity in the output.
nlohmann::ordered_json keyJSON(const mtls::PrivateKey& k) {
  nlohmann::ordered_json j;
  j["key"] = keyText(k);
  j["identity"] = k.Identity().String();
  return j;
}

// Adds no newline, so a script that captures a bare key or identity gets exactly that text.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Writes data to path with exactly mode, replacing what is there.
base::Error writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::Error err;
  // The mode given to open applies only to a new file and is reduced by the umask. Setting it
  // again on the descriptor, before the first byte is written, means a key that replaces a file
  // with wider permissions is not written under them.
  if (::fchmod(fd, mode) != 0) err = base::NewPathError("chmod", path, errno);
  // write may take fewer bytes than asked, so the loop continues from the offset; a call
  // interrupted by a signal is simply repeated.
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::NewPathError("write", path, errno);
    else off += static_cast<size_t>(n);
  }
  // An earlier error wins over one from close, since it names the first step that failed.
  if (::close(fd) != 0 && !err) err = base::NewPathError("close", path, errno);
  return err;
}

// Encodes without a cipher or password, so the result is plain PKCS #8 and relies on the 0600 mode
// that writeIdentity gives the file.
base::Result<std::string> pkcs8PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error::New("cannot encode the key as PKCS #8"));
  }
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes are copied into the string before
  // the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string certPEM(const base::Bytes& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Mode 1: the empty-context key of every HSM of a configuration file.
void fromConfig(const std::string& path, bool json) {
  // Lives until the function returns, so an interrupt during a slow HSM request cancels the
  // context passed to PrivateKey below.
  InterruptContext interrupt;
  auto cfg = config::ReadFile(path);
  if (!cfg) Exit(cfg.error());
  // The TLS section is optional; creating an empty one gives the code below a single object to
  // fill and read.
  if (!cfg->TLS) cfg->TLS.emplace();
  config::TLSConfig& tls = *cfg->TLS;
  // With either list missing, configureTLS gets the .ostrel folder of the home directory. Without
  // a home directory the section stays as configured.
  if (tls.Certificates.empty() || tls.RootCAs.empty()) {
    if (auto home = HomeDir()) configureTLS(*home + "/.ostrel", tls);
  }
  auto pool = x5O9::ReadCertPool(tls.RootCAs);
  if (!pool) Exit(pool.error());
  for (const config::Certificate& c : tls.Certificates) {
    // An entry with neither path is skipped, while one with only half of the pair ends the
    // process.
    if (c.Certificate.empty() && c.PrivateKey.empty()) continue;
    if (c.PrivateKey.empty())
      Exitf("no private key file specified for certificate {}", c.Certificate);
    if (c.Certificate.empty())
      Exitf("no certificate file specified for private key {}", c.PrivateKey);
    auto cert = x5O9::ReadCertificate(c.Certificate, c.PrivateKey, c.Password);
    if (!cert) Exitf("failed to read certificate {}: {}", c.Certificate, cert.error());
    // The configured leaf certificates join the root pool, which configureHSM then uses for
    // network HSMs that have no roots of their own. The pool must therefore be complete before
    // that call.
    if (cert->Leaf) pool->AddCert(cert->Leaf.get());
  }
  configureHSM(*pool, cfg->HSMs);

  std::vector<std::pair<std::string, std::shared_ptr<hsm::HSM>>> hsms;
  for (const auto& h : cfg->HSMs) hsms.emplace_back(h->Name(), h);
  // Sorting by name makes the output independent of the order in the config file; being stable, it
  // keeps HSMs of equal name in their configured order.
  std::stable_sort(hsms.begin(), hsms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, mtls::PrivateKey>> keys;
  for (const auto& [name, h] : hsms) {
    // All keys are fetched before anything is printed, so a failing HSM ends the run without
    // partial output. The empty last argument is the same one identity() passes for an HSM key, so
    // both ways give the same API key.
    auto key = h->PrivateKey(interrupt.Context(), {});
    if (!key) Exit(key.error());
    keys.emplace_back(name, std::move(*key));
  }

  if (json) {
    // Starting from an explicit object makes a config without HSMs print {} instead of null. Two
    // HSMs of the same name share one member, and the later one stays.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [name, key] : keys) j[name] = keyJSON(key);
    writeJSON(j);
    return;
  }
  std::string out;
  for (const auto& [name, key] : keys) {
    out += "Your API key for HSM " + name + ":\n\n   " + Bold(keyText(key)) + "\n\n";
    out += "Your API key's identity:\n\n   " + Bold(key.Identity().String()) + "\n\n";
  }
  out += std::string(kShareable) + "Peers need your identity in order to verify your API key.\n";
  writeOut(out);
}

// Mode 2: a key (given or new) written with a self-signed client certificate.
void writeIdentity(const identityOptions& o, const std::string* arg, const masker& mask) {
  mtls::PrivateKey key;
  if (arg) {
    auto k = mtls::ParsePrivateKey(*arg);
    // The parser's message may quote its input, so it is masked before it is printed.
    if (!k) Exitf("failed to parse API key: {}", mask(k.error().Message()));
    key = std::move(*k);
  } else {
    auto k = mtls::GenerateKey();
    if (!k) Exitf("failed to generate private key: {}", k.error());
    key = std::move(*k);
  }
  const std::string id = key.Identity().String();
  x5O9::Template t;
  t.CommonName = "ostrel-identity: " + id;
  t.NotBefore = base::Time::Now();
  // Valid for 24 * 365 = 8760 hours from now.
  t.NotAfter = t.NotBefore.Add(std::chrono::hours(24 * 365));
  t.KeyUsage = x5O9::KeyUsageDigitalSignature;
  t.ExtKeyUsage = {x5O9::ExtKeyUsage::ClientAuth};
  t.BasicConstraintsValid = true;
  // The certificate is signed with the key it certifies, so its identity equals the key's and can
  // later be read from the certificate file alone.
  auto der = x5O9::CreateCertificate(t, key.Private());
  if (!der) Exitf("failed to encode certificate: {}", der.error());
  auto keyPEM = pkcs8PEM(key.Private());
  if (!keyPEM) Exitf("failed to encode private key: {}", keyPEM.error());

  if (base::Error err = writeFileMode(o.key, *keyPEM, 0600))
    Exitf("failed to create private key: {}", err);
  // The key file is written first, so a failure here removes it again; otherwise a private key
  // without its certificate would stay behind.
  if (base::Error err = writeFileMode(o.cert, certPEM(*der), 0644)) {
    ::unlink(o.key.c_str());
    Exitf("failed to create certificate: {}", err);
  }

  if (o.json) return writeJSON(keyJSON(key));
  std::string out = "Your certificate's identity:\n\n   " + Bold(id) + "\n\n";
  out += "Your certificate: " + o.cert + "\n";
  out += "Your private key: " + o.key + "\n\n";
  out += std::string(kShareable) + "Peers need your identity in order to verify your private key.\n\n";
  out += "This identity can be re-computed again via:\n\n  $ ostrel identity " + o.cert + "\n";
  writeOut(out);
}

// Prints only the identity, never the key, because the caller already has the key or passed a
// certificate. Off a terminal the output is the bare identity without a newline.
void printIdentity(const mtls::Identity& id, bool json) {
  if (json) {
    nlohmann::ordered_json j;
    j["identity"] = id.String();
    return writeJSON(j);
  }
  if (!isTerminal()) return writeOut(id.String());
  writeOut("Identity:\n\n   " + Bold(id.String()) +
           "\n\nAn identity is a fingerprint of your API key\nor certificate and can be shared "
           "securely.\n");
}

// The API key of a PKCS #8 key: ECDSA on P-256/P-384/P-521, Ed25519, ML-DSA.
std::optional<mtls::PrivateKey> apiKeyOf(EVP_PKEY* pk) {
  // Each branch rebuilds the key in the form mtls expects; nullopt means the type or curve is not
  // supported, for example RSA or P-224.
  const int id = EVP_PKEY_get_base_id(pk);
  if (id == EVP_PKEY_EC) {
    char group[64] = {};
    size_t n = 0;
    if (EVP_PKEY_get_group_name(pk, group, sizeof group, &n) != 1) return std::nullopt;
    const std::string_view g = group;
    if (g != "prime256v1" && g != "secp384r1" && g != "secp521r1") return std::nullopt;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return std::nullopt;
    // The scalar takes the full byte width of the curve: 32 for P-256, 48 for P-384, and (521 + 7)
    // / 8 = 66 for P-521.
    base::Bytes scalar(static_cast<size_t>((EVP_PKEY_get_bits(pk) + 7) / 8));
    // Pads on the left with zeros. A plain conversion would drop leading zero bytes, and a scalar
    // that happens to be small would come out too short.
    const int ok = BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size()));
    // The number was allocated by the getter and belongs to this function; it holds the private
    // key, so it is cleared as it is freed, before the result is checked.
    BN_clear_free(d);
    if (ok < 0) return std::nullopt;
    auto k = mtls::ParsePrivateKey("k2:" + base::EncodeBase64URL(scalar));
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (!k) return std::nullopt;
    return std::move(*k);
  }
  if (id == EVP_PKEY_ED25519) {
    base::Bytes seed(32);
    size_t n = seed.size();
    // On input n is the room in the buffer, on return the bytes written; an Ed25519 seed is
    // exactly 32.
    if (EVP_PKEY_get_raw_private_key(pk, seed.data(), &n) != 1 || n != 32) return std::nullopt;
    auto k = mtls::ParsePrivateKey("k1:" + base::EncodeBase64URL(seed));
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!k) return std::nullopt;
    return std::move(*k);
  }
  // ML-DSA keys are recognised by algorithm name and handed over as a key object, not as raw bytes
  // behind a text prefix.
  if (EVP_PKEY_is_a(pk, "ML-DSA-44") || EVP_PKEY_is_a(pk, "ML-DSA-65") ||
      EVP_PKEY_is_a(pk, "ML-DSA-87")) {
    auto k = mtls::NewPrivateKey(pk);
    if (!k) return std::nullopt;
    return std::move(*k);
  }
  return std::nullopt;
}

// Mode 4 with a file: the first certificate's identity or the first private
// key's API key.
void fromFile(const std::string& path, bool json, const masker& mask) {
  auto read = base::ReadFileAtMost(path, kMaxPEMFile, /*wipe=*/true);
  if (!read) Exit(mask(read.error().Message()));
  const std::string data = std::move(*read);
  // The BIO reads from data without copying it, so data is declared first and outlives it. The
  // size limit of 8 MiB also keeps the cast to int in range.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                BIO_free);
  // Walks the PEM blocks until one is a certificate or a private key. Other blocks, such as a
  // PUBLIC KEY, are skipped, and the first match decides whether an identity or an API key is
  // printed.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Reached at the end of the input as well as on malformed PEM, so both give the same message.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
      ERR_clear_error();
      Exitf("'{}' contains no valid PEM certificate or private key", mask(path));
    }
    const std::string type = name;
    // The block is copied so that OpenSSL's buffers can be released at once, whichever branch
    // follows.
    const base::Bytes block(der, der + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    if (type == "CERTIFICATE") {
      const unsigned char* p = block.data();
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          d2i_X509(nullptr, &p, static_cast<long>(block.size())), X509_free);
      // The decoder moves p past what it consumed; if it stops before the end, the block holds
      // extra bytes and is rejected.
      if (!cert || p != block.data() + block.size()) {
        ERR_clear_error();
        Exitf("'{}' holds an invalid certificate", mask(path));
      }
      auto id = mtls::PeerIdentity(cert.get());
      if (!id) Exit(id.error());
      return printIdentity(*id, json);
    }
    // Matches labels such as EC PRIVATE KEY too, but the content is decoded as unencrypted PKCS
    // #8, so other encodings end in the invalid key message below.
    if (type.find("PRIVATE KEY") != std::string::npos) {
      const unsigned char* p = block.data();
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.size())),
          PKCS8_PRIV_KEY_INFO_free);
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
          info ? EVP_PKCS82PKEY(info.get()) : nullptr, EVP_PKEY_free);
      if (!pk) {
        ERR_clear_error();
        Exitf("'{}' holds an invalid PKCS #8 private key", mask(path));
      }
      auto key = apiKeyOf(pk.get());
      ERR_clear_error();
      if (!key) Exitf("'{}' contains unsupported private key", mask(path));
      if (json) return writeJSON(keyJSON(*key));
      if (!isTerminal()) return writeOut(keyText(*key));
      std::string out = "Your API key:\n\n   " + Bold(keyText(*key)) + "\n\n";
      out += "It corresponds to the private key in: " + mask(path) + ".\n";
      out += "Keep it secret and secure!\n\n";
      out += "Your API key's identity:\n\n   " + Bold(key->Identity().String()) + "\n\n";
      out += std::string(kShareable) + "Peers need your identity in order to verify your API key.\n";
      return writeOut(out);
    }
  }
}

}  // namespace

// Takes the flags from identityOptions, the same type identity() parses into.
void listIdentityFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<identityOptions>(fn);
}

void identity(const std::string& name, std::span<const std::string> args) {
  identityOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kIdentityUsage.data(), 1, kIdentityUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;
  const auto& rest = fs.Args();

  // Checked before any file is touched, so contradictory flags have no side effects.
  if (!o.config.empty()) {
    if (!rest.empty()) Exit("too many arguments");
    if (!o.key.empty()) Exit("cannot use '--key' and '--config' flag at the same time");
    if (!o.cert.empty()) Exit("cannot use '--cert' and '--config' flag at the same time");
  }
  if (!o.key.empty() && o.cert.empty()) Exit("no certificate file provided");
  if (!o.cert.empty() && o.key.empty()) Exit("no private key file provided");
  if (rest.size() > 1) Exit("too many arguments");
  const masker mask{rest.empty() ? std::string() : rest[0]};

  if (!o.config.empty()) return fromConfig(o.config, o.json);
  // The checks above ensure that --key and --cert come together, so testing one is enough. A null
  // argument asks for a new key.
  if (!o.key.empty()) return writeIdentity(o, rest.empty() ? nullptr : &rest[0], mask);

  if (rest.empty()) {
    auto key = mtls::GenerateKey();
    if (!key) Exitf("failed to generate private key: {}", key.error());
    if (o.json) return writeJSON(keyJSON(*key));
    const std::string text = keyText(*key);
    // Off a terminal only the key is written, so a script can store the output as it is.
    if (!isTerminal()) return writeOut(text);
    std::string out = "Your API key:\n\n   " + Bold(text) + "\n\n";
    out += "This is the only time it is shown. Keep it secret and secure!\n\n";
    out += "Your API key's identity:\n\n   " + Bold(key->Identity().String()) + "\n\n";
    out += std::string(kShareable) + "Peers need your identity in order to verify your API key.\n\n";
    out += "This identity can be re-computed again via:\n\n  $ ostrel identity " + text + "\n";
    return writeOut(out);
  }

  const std::string& arg = rest[0];
  // The order matters: text that parses as an HSM key or API key is not looked up as a file. A
  // file with such a name can still be reached through a path like ./name.
  if (auto hsmKey = hsm::ParseKey(arg)) {
    auto key = hsmKey->PrivateKey(base::Context::Background(), {});
    if (!key) Exitf("failed to get private key from HSM: {}", key.error());
    if (o.json) return writeJSON(keyJSON(*key));
    // Unlike the other paths, this one prints the full text even when output is not a terminal;
    // scripts use --json.
    std::string out = "Your API key for this HSM key:\n\n   " + Bold(keyText(*key)) + "\n\n";
    out += "Your API key's identity:\n\n   " + Bold(key->Identity().String()) + "\n\n";
    out += std::string(kShareable) + "Peers need your identity in order to verify your API key.\n";
    return writeOut(out);
  }
  if (auto key = mtls::ParsePrivateKey(arg)) return printIdentity(key->Identity(), o.json);
  // Whatever is not a key counts as a path. A mistyped key lands here too, which is why mask goes
  // along.
  fromFile(arg, o.json, mask);
}

}  // namespace ostrel::cmd
