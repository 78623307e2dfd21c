// The pieces of the server launcher: the certificates it serves and keeps
// fresh, the self-signed pair it makes in ~/.ostrel, the public host it
// guesses, the client TLS of the network HSMs, and its banner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "config/tls.h"
#include "hsm/hsm.h"
#include "internal/api/tls_config.h"
#include "internal/crypto/x5O9/cert_pool.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/write_certificate.h"
#include "internal/sys/binary_info.h"
#include "kms/server.h"

namespace ostrel::cmd {

// The certificates served, replaced as a whole by the reload.
using ServedList = std::vector<internal::crypto::x5O9::TLSCertificate>;
using ServedRef = std::atomic<std::shared_ptr<const ServedList>>;

// One network interface as the system lists it.
struct NetInterface {
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addrs;  // IP addresses in text form
};

// What tests replace: where the interfaces come from and how often the
// certificates are read again.
struct ServerHooks {
  std::function<base::Result<std::vector<NetInterface>>()> Interfaces;
  base::Duration ReloadPeriod = std::chrono::hours(1);
};
ServerHooks& serverHooks();

// The interfaces of this machine, in the order the system lists them.
base::Result<std::vector<NetInterface>> systemInterfaces();

// The first usable IPv4 address (or else the first usable IPv6 address) of
// the interfaces that are up and not loopback; "no IP addrs" when none.
base::Result<std::string> lookupExternalIP();

// "host:port" split as a URL authority: "[v6]:port" loses its brackets, a
// missing port or stray colon is an error.
base::Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);
// host and port joined by ":", host in brackets when it holds ":".
std::string joinHostPort(std::string_view host, std::string_view port);

// The self-signed server certificate's template for a public host.
internal::crypto::x5O9::Template serverCertTemplate(std::string_view publicHost);

// Creates dir and dir/CAs, and the self-signed pair in dir when there is no
// dir/certs and the pair is incomplete, or when the pair is one this
// function made and it has expired. Ends the process on failure.
void initializeTLS(const std::string& dir, internal::crypto::x5O9::Template tmpl);

// WARNs about RSA (slow) and Ed25519 or P-256 (weak) server keys.
void warnCertificateAlgorithm(std::string_view path,
                              const internal::crypto::x5O9::TLSCertificate& cert);
// WARNs when the leaf has expired or expires within 48 hours of now.
void checkExpiry(std::string_view path, const internal::crypto::x5O9::TLSCertificate& cert,
                 base::Time now = base::Time::Now());
// The leaf's expiry time.
base::Time notAfter(const internal::crypto::x5O9::TLSCertificate& cert);

// The certificate of a handshake: the first of the list that the client
// hello supports, else the first. The result holds its own reference to the
// list, so a reload may replace the list meanwhile.
base::Result<std::shared_ptr<const internal::crypto::x5O9::TLSCertificate>> selectCertificate(
    const ServedRef& served, const internal::api::ClientHello& hello);

// Reads the configured certificates again; a non-empty result replaces the
// served list, an empty one keeps it. Unreadable files are skipped with a
// WARN.
void reloadOnce(const config::TLSConfig& cfg, ServedRef& served);
// Calls reloadOnce every period until ctx ends.
void reloadCertificates(const base::Context& ctx, config::TLSConfig cfg,
                        std::shared_ptr<ServedRef> served, base::Duration period);

// Completes the client TLS of every network HSM: a minimum version and the
// pool as roots where they are unset.
void configureHSM(const internal::crypto::x5O9::CertPool& pool,
                  const std::vector<std::shared_ptr<hsm::HSM>>& hsms);

// The status banner of a started node.
std::string serverBanner(const kms::State& s, const internal::sys::BinaryInfo& info);

}  // namespace ostrel::cmd
