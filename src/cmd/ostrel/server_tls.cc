/*
 * Supplies the server's TLS certificates from first start to shutdown. At start a self-signed pair
 * is created in the launcher's directory when none exists, or renewed when the launcher's own has
 * expired. Certificates are then checked for weak keys and near expiry. While the server runs, a
 * timed reload builds a complete new list and swaps it into the shared reference, from which each
 * handshake takes a snapshot and picks the certificate that suits the client.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/launcher.h"
#include "internal/crypto/x5O9/stat.h"
#include "internal/log/log.h"

namespace ostrel::cmd {

namespace x5O9 = internal::crypto::x5O9;
namespace log = internal::log;

namespace {

// The canonical text of an IP address; empty when s is none.
std::string canonicalIP(std::string_view s) {
  std::string text(s);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  // IPv4 is tried first. Going through binary form gives one spelling per address, so "0:0::1" and
  // "::1" compare equal as text.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1)
    return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  return "";
}

// Follows links and accepts directories as well as files; any stat failure counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the pair is one initializeTLS makes: self-signed, common name
// "localhost", an ML-DSA-44 key.
bool madeByLauncher(const x5O9::TLSCertificate& c) {
  X509* leaf = c.Leaf.get();
  if (!leaf || c.Certificate.size() != 1) return false;
  if (X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) != 0) return false;
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub || !EVP_PKEY_is_a(pub, "ML-DSA-44")) return false;
  // Equal subject and issuer names do not prove self-signing, so the signature is verified with
  // the certificate's own key. A failure leaves entries in OpenSSL's error queue, which are
  // cleared so that later calls do not report them.
  if (X509_verify(leaf, pub) != 1) {
    ERR_clear_error();
    return false;
  }
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn) < 0)
    return false;
  return std::string_view(cn) == "localhost";
}

}  // namespace

// The names cover loopback plus the public host, which goes in as a DNS name or an IP address:
// "kms.example:443" adds the DNS name kms.example.
x5O9::Template serverCertTemplate(std::string_view publicHost) {
  x5O9::Template t;
  t.CommonName = "localhost";
  t.DNSNames = {"localhost"};
  t.IPAddresses = {"127.0.0.1"};
  std::string host, port;
  // A true result is an error; the host is then dropped and the loopback names remain.
  if (splitHostPort(publicHost, host, port)) host.clear();
  const std::string hostIP = canonicalIP(host);
  if (!host.empty() && hostIP.empty()) t.DNSNames.push_back(host);
  if (!hostIP.empty() && hostIP != "127.0.0.1") t.IPAddresses.push_back(hostIP);
  if (auto ip = lookupExternalIP(); ip) {
    const std::string ext = canonicalIP(*ip);
    // Canonical text on both sides keeps an address from being listed twice.
    if (!ext.empty() && ext != hostIP && ext != "127.0.0.1") t.IPAddresses.push_back(ext);
  }
  t.NotBefore = base::Time::Now();
  t.NotAfter = t.NotBefore.Add(std::chrono::hours(24 * 90));
  t.KeyUsage = x5O9::KeyUsageDigitalSignature;
  t.ExtKeyUsage = {x5O9::ExtKeyUsage::ServerAuth};
  t.BasicConstraintsValid = true;
  t.IsCA = false;
  return t;
}

void initializeTLS(const std::string& dir, x5O9::Template tmpl) {
  // An existing directory is fine. Failure here ends the start, whereas a missing CAs directory
  // below is just a warning.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    Exitf("failed to create {}: {}", dir, base::NewPathError("mkdir", dir, errno));
  const std::string cas = dir + "/CAs";
  if (::mkdir(cas.c_str(), 0755) != 0 && errno != EEXIST)
    log::Warnf("failed to create CA directory: {}", base::NewPathError("mkdir", cas, errno));

  if (exists(dir + "/certs")) return;
  const std::string cert = dir + "/public.crt", key = dir + "/private.key";
  // No error means that both files exist. If either is missing, a new pair is written.
  if (!x5O9::Stat(cert, key)) {
    // A complete pair stays, unless it is our own and has run out.
    auto pair = x5O9::ReadCertificate(cert, key, "");
    // A pair that cannot be read or was made by someone else is left untouched.
    if (!pair || !madeByLauncher(*pair)) return;
    const base::Time expiry = notAfter(*pair);
    if (expiry > base::Time::Now()) return;
    log::Warnf("Certificate {} expired on {}: generating a new self-signed server certificate",
               cert, expiry.FormatDateTime());
  } else {
    log::Infof("no TLS certificates found: generating self-signed server certificate {}", cert);
  }
  if (base::Error err = x5O9::WriteCertificate(cert, key, tmpl))
    Exitf("failed to auto-generate certificate: {}", err);
}

void warnCertificateAlgorithm(std::string_view path, const x5O9::TLSCertificate& cert) {
  EVP_PKEY* key = cert.PrivateKey.get();
  if (!key) return;
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS) {
    log::Warnf(
        "{} is an RSA certificate which can lead to performance degeneration. Consider using "
        "ML-DSA instead",
        path);
  } else if (id == EVP_PKEY_ED25519) {
    log::Warnf("{} uses a weak cryptographic algorithm: Ed25519. Consider using ML-DSA instead",
               path);
  } else if (id == EVP_PKEY_EC) {
    char group[64] = {};
    size_t n = 0;
    // OpenSSL knows this curve under both names. Other curves pass without a warning.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) == 1 &&
        (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256"))
      log::Warnf("{} uses a weak cryptographic algorithm: P-256. Consider using ML-DSA instead",
                 path);
  }
}

base::Time notAfter(const x5O9::TLSCertificate& cert) {
  if (!cert.Leaf) return {};
  const ASN1_TIME* t = X509_get0_notAfter(cert.Leaf.get());
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // ASN1_TIME_to_tm gives UTC, so timegm is needed; mktime would shift the result by the local
  // time zone.
  return base::Time::Unix(timegm(&tm));
}

// Silent from 48 hours upward; zero or less counts as expired. In between, 30h30m is cut to full
// hours and shown as 30h0m0s.
void checkExpiry(std::string_view path, const x5O9::TLSCertificate& cert, base::Time now) {
  if (!cert.Leaf) return;
  const base::Time expiry = notAfter(cert);
  const base::Duration left = expiry.Sub(now);
  if (left >= std::chrono::hours(48)) return;
  if (left <= base::Duration::zero()) {
    log::Warnf("Certificate {} expired on {}", path, expiry.FormatDateTime());
    return;
  }
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(left);
  log::Warnf("Certificate {} expires in {}", path,
             base::FormatDuration(std::chrono::duration_cast<base::Duration>(hours)));
}

base::Result<std::shared_ptr<const x5O9::TLSCertificate>> selectCertificate(
    const ServedRef& served, const internal::api::ClientHello& hello) {
  // One snapshot serves the whole selection, so a reload in the meantime cannot change the list
  // under the loop.
  std::shared_ptr<const ServedList> list = served.load();
  if (!list || list->empty())
    return base::Fail(base::Error::New("tls: no certificates configured"));
  // The returned pointer shares ownership of the whole list, which keeps the certificate alive
  // after a reload replaces it.
  auto at = [&](size_t i) { return std::shared_ptr<const x5O9::TLSCertificate>(list, &(*list)[i]); };
  if (list->size() == 1 || !hello.Conn) return at(0);
  for (size_t i = 0; i < list->size(); ++i) {
    const x5O9::TLSCertificate& c = (*list)[i];
    if (!c.Leaf || !c.PrivateKey) continue;
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain) break;
    // Entry 0 is the leaf, which is passed separately. Intermediates that do not parse are left
    // out.
    for (size_t j = 1; j < c.Certificate.size(); ++j) {
      const unsigned char* p = c.Certificate[j].data();
      if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.Certificate[j].size())))
        sk_X509_push(chain, x);
    }
    // Checks the chain against what this client announced, including its signature schemes. The
    // first match in list order wins.
    const int flags = SSL_check_chain(hello.Conn, c.Leaf.get(), c.PrivateKey.get(), chain);
    sk_X509_pop_free(chain, X509_free);
    if (flags & CERT_PKEY_VALID) return at(i);
  }
  ERR_clear_error();
  // With no match the first certificate is served and the handshake decides.
  return at(0);
}

void reloadOnce(const config::TLSConfig& cfg, ServedRef& served) {
  auto next = std::make_shared<ServedList>();
  for (const config::Certificate& c : cfg.Certificates) {
    if (c.Certificate.empty() && c.PrivateKey.empty()) continue;
    auto cert = x5O9::ReadCertificate(c.Certificate, c.PrivateKey, c.Password);
    if (!cert) {
      log::Warnf("Failed to read server certificate: {}", cert.error());
      continue;
    }
    warnCertificateAlgorithm(c.Certificate, *cert);
    checkExpiry(c.Certificate, *cert);
    next->push_back(std::move(*cert));
  }
  // If no certificate could be read, the current list stays in service. If some could, the new
  // list holds just those.
  if (next->empty()) return;
  // Read before the move, which leaves next empty.
  const size_t n = next->size();
  served.store(std::move(next));
  log::Debugf("Reloaded {} TLS certificates", n);
}

// Runs until ctx ends, with the first reload one full period after the call. It holds its own copy
// of the configuration and a share of served, so the caller's may go away.
void reloadCertificates(const base::Context& ctx, config::TLSConfig cfg,
                        std::shared_ptr<ServedRef> served, base::Duration period) {
  log::Debugf("Reloading TLS certificates every {}", base::FormatDuration(period));
  while (!ctx.WaitFor(period)) reloadOnce(cfg, *served);
}

}  // namespace ostrel::cmd
