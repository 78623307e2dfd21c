/*
 * Turns the stored configuration of a transit kind into a vaultClient and hands Seal, Unseal and
 * PrivateKey over to it. Each operation builds its own client through newClient, so one call
 * leaves nothing behind for the next, and a failure there is returned before the client does
 * anything.
 */
#include "hsm/hashicorp_vault.h"

#include <openssl/ssl.h>

#include "hsm/client_cert.h"
#include "hsm/vault_client.h"

namespace ostrel::hsm {

HashicorpVault::HashicorpVault() : vaultKind(kHashicorpVaultProduct) {}
OpenBao::OpenBao() : vaultKind(kOpenBaoProduct) {}

std::string vaultKind::Name() const { return std::string(product_->Name); }

base::Result<vaultClient> vaultKind::newClient() const {
  // Works on a copy, because the callback set below must not end up in a configuration that the
  // caller may share. The TLS 1.2 floor applies only when no configuration was given.
  auto tls = TLS ? std::make_shared<https::TLSConfig>(*TLS) : std::make_shared<https::TLSConfig>();
  if (!TLS) tls->MinVersion = TLS1_2_VERSION;
  // One path alone is enough to enter, so half a pair becomes an error instead of a connection
  // without certificate.
  if (!TLSClientCertificate.empty() || !TLSClientKey.empty()) {
    auto cert = loadClientCert(TLSClientCertificate, TLSClientKey, product_->Title);
    if (!cert) return base::Fail(cert.error());
    tls->GetClientCertificate =
        [cert = std::move(*cert)](const https::CertificateRequestInfo&) -> base::Result<https::Certificate> {
      return cert;
    };
  }
  vaultClient c;
  // Copies only the vaultFields part; product and TLS are set separately.
  static_cast<vaultFields&>(c) = *this;
  c.Product = product_->Word;
  c.TLS = std::move(tls);
  return c;
}

base::Result<base::Bytes> vaultKind::Seal(const base::Context& ctx,
                                          std::span<const uint8_t> plaintext) {
  auto c = newClient();
  if (!c) return base::Fail(c.error());
  return c->Seal(ctx, plaintext);
}

base::Result<base::Bytes> vaultKind::Unseal(const base::Context& ctx,
                                            std::span<const uint8_t> sealed) {
  auto c = newClient();
  if (!c) return base::Fail(c.error());
  return c->Unseal(ctx, sealed);
}

base::Result<mtls::PrivateKey> vaultKind::PrivateKey(const base::Context& ctx,
                                                     std::span<const uint8_t> context) {
  auto c = newClient();
  if (!c) return base::Fail(c.error());
  return c->PrivateKey(ctx, context);
}

}  // namespace ostrel::hsm
