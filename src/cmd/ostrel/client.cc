/*
 * Builds the KMS client that the tool's commands call. NewClient settles the endpoints and then
 * the API key, looking at the options before the environment, and has configureTLS collect
 * certificate paths below ~/.ostrel. The pairs found there end up as extra trust anchors in the CA
 * pool, not as client certificates. An invalid API key or a failed client creation ends the
 * process, so NewClient returns only with a client.
 */
#include "cmd/ostrel/client.h"

#include <dirent.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "internal/crypto/x5O9/cert_pool.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/stat.h"
#include "mtls/private_key.h"

namespace ostrel::cmd {

namespace x5O9 = internal::crypto::x5O9;

namespace {

bool isPair(const std::string& dir) {
  // Any Stat error counts as no pair, so a directory under certs/ that fails it is passed over
  // without a message.
  return !x5O9::Stat(dir + "/public.crt", dir + "/private.key");
}

config::Certificate pairIn(const std::string& dir) {
  return {dir + "/private.key", dir + "/public.crt", ""};
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void configureTLS(const std::string& dir, config::TLSConfig& cfg) {
  const std::string certs = dir + "/certs";
  if (DIR* d = ::opendir(certs.c_str())) {
    struct closer {
      DIR* d;
      ~closer() { ::closedir(d); }
    } close{d};
    if (isPair(certs)) cfg.Certificates.push_back(pairIn(certs));
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0)
          Exitf("failed to list certificate directory {}: {}", certs,
                base::NewPathError("readdirent", certs, errno));
        break;
      }
      std::string_view name = e->d_name;
      // "." would add the pair of certs/ a second time, and ".." the pair of dir, which is handled
      // below.
      if (name == "." || name == "..") continue;
      const std::string sub = certs + "/" + std::string(name);
      struct stat st;
      // stat follows symbolic links, so a link to a directory counts as a sub-directory.
      if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (isPair(sub)) cfg.Certificates.push_back(pairIn(sub));
    }
  } else if (errno != ENOENT) {
    Exitf("failed to read certificates: {}", base::NewPathError("open", certs, errno));
  }

  const std::string key = dir + "/private.key", cert = dir + "/public.crt";
  if (base::Error err = x5O9::Stat(cert, key)) {
    // Unlike in certs/, only a missing pair is tolerated here; other errors end the process.
    if (!base::IsNotExist(err))
      Exitf("failed to read TLS private key {} and certificate {}: {}", key, cert, err);
  } else {
    cfg.Certificates.push_back(pairIn(dir));
  }

  if (cfg.RootCAs.empty()) {
    const std::string cas = dir + "/CAs";
    struct stat st;
    if (::stat(cas.c_str(), &st) == 0) cfg.RootCAs = cas;
    else if (errno != ENOENT)
      Exitf("failed to open CAs directory {}: {}", cas, base::NewPathError("stat", cas, errno));
  }
}

std::unique_ptr<sdk::kms::Client> NewClient(const clientOptions& opts) {
  sdk::kms::Config cfg;
  if (!opts.Endpoints.empty()) {
    cfg.Endpoints = opts.Endpoints;
  } else if (const char* env = std::getenv("VARROK_KMS_SERVER")) {
    std::string_view list = env;
    // A variable that is set but empty is refused instead of falling back to the default endpoint.
    if (list.empty()) Exit("'VARROK_KMS_SERVER' contains no URLs");
    for (;;) {
      size_t comma = list.find(',');
      std::string_view e = trimSpace(list.substr(0, comma));
      if (e.starts_with("http://")) e.remove_prefix(7);
      if (e.starts_with("https://")) e.remove_prefix(8);
      cfg.Endpoints.emplace_back(e);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  } else {
    cfg.Endpoints = {"https://127.0.0.1:7373"};
  }

  std::string apiKey = opts.APIKey;
  if (apiKey.empty()) {
    const char* env = std::getenv("VARROK_KMS_API_KEY");
    if (!env) Exit("no API key provided. Consider setting $VARROK_KMS_API_KEY'");
    apiKey = env;
  }
  auto key = mtls::ParsePrivateKey(apiKey);
  if (!key) Exitf("invalid API key: {}", key.error());
  cfg.APIKey = std::move(*key);

  auto tls = std::make_shared<sdk::kms::TLSConfig>();
  tls->MinVersion = TLS1_3_VERSION;
  tls->InsecureSkipVerify = opts.Insecure;
  if (auto home = HomeDir()) {
    config::TLSConfig own;
    configureTLS(*home + "/.ostrel", own);
    auto pool = x5O9::ReadCertPool(own.RootCAs);
    if (!pool) Exit(pool.error());
    for (const config::Certificate& c : own.Certificates) {
      // A pair that cannot be loaded adds no anchor and does not stop the client.
      auto pair = x5O9::ReadCertificate(c.Certificate, c.PrivateKey, c.Password);
      if (pair && pair->Leaf) pool->AddCert(pair->Leaf.get());
    }
    // The user's own leaves are anchors by themselves, CA or not; names are
    // still verified.
    X509_STORE_set_flags(pool->Store(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE* store = pool->Store();
    // The shared_ptr's deleter drops one reference, so it needs its own: pool is destroyed at the
    // end of this block.
    X509_STORE_up_ref(store);
    tls->RootCAs = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  }
  cfg.TLS = tls;

  auto client = sdk::kms::NewClient(std::move(cfg));
  if (!client) Exitf("failed to initialize client: {}", client.error());
  return std::move(*client);
}

}  // namespace ostrel::cmd
