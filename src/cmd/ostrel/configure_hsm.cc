/*
 * Walks the configured HSMs, finds by dynamic_cast the kinds that hold a TLS configuration and
 * swaps in a completed copy with roots from the certificate pool; an HSM matched by no cast is
 * left as it is.
 */
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "cmd/ostrel/launcher.h"
#include "hsm/entrust_key_control.h"
#include "hsm/fortanix_dsm.h"
#include "hsm/hashicorp_vault.h"
#include "hsm/ostrel.h"
#include "hsm/thales_cipher_trust_manager.h"

namespace ostrel::cmd {

namespace {

// A default of minVersion where tls is unset, the pool as roots where those
// are unset; everything already set stays.
void complete(std::shared_ptr<const sdk::kms::TLSConfig>& tls,
              const internal::crypto::x5O9::CertPool& pool, int minVersion) {
  // The pointee is const and may have other holders, so a copy is changed and then swapped in.
  auto next = tls ? std::make_shared<sdk::kms::TLSConfig>(*tls)
                  : std::make_shared<sdk::kms::TLSConfig>();
  // A configuration that is already present keeps its MinVersion, even when that was left unset.
  if (!tls) next->MinVersion = minVersion;
  if (!next->RootCAs) {
    // The extra reference belongs to the shared_ptr and is dropped by X509_STORE_free, so the pool
    // keeps its own.
    X509_STORE* store = pool.Store();
    X509_STORE_up_ref(store);
    next->RootCAs = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  }
  tls = std::move(next);
}

}  // namespace

void configureHSM(const internal::crypto::x5O9::CertPool& pool,
                  const std::vector<std::shared_ptr<hsm::HSM>>& hsms) {
  for (const auto& h : hsms) {
    if (auto* v = dynamic_cast<hsm::vaultKind*>(h.get())) complete(v->TLS, pool, TLS1_2_VERSION);
    else if (auto* e = dynamic_cast<hsm::EntrustKeyControl*>(h.get()))
      complete(e->TLS, pool, TLS1_2_VERSION);
    else if (auto* f = dynamic_cast<hsm::FortanixDSM*>(h.get()))
      complete(f->TLS, pool, TLS1_2_VERSION);
    else if (auto* t = dynamic_cast<hsm::ThalesCipherTrustManager*>(h.get()))
      complete(t->TLS, pool, TLS1_2_VERSION);
    else if (auto* o = dynamic_cast<hsm::Ostrel*>(h.get()))
      complete(o->TLS, pool, TLS1_3_VERSION);
  }
}

}  // namespace ostrel::cmd
