// The transit-engine kinds: HashiCorp Vault and OpenBao, which speak one API.
#pragma once

#include <memory>
#include <string>

#include "hsm/hsm.h"
#include "sdk/kms/config.h"

namespace ostrel::hsm {

struct vaultProduct;
struct vaultClient;

// The fields of both transit kinds that their per-call client copies, in
// their documented order.
struct vaultFields {
  // URL, or host and port, of the one endpoint.
  std::string Endpoint{};
  // Sent as "X-Vault-Namespace" with every transit call when not empty.
  std::string TransitNamespace{};
  // Mount path of the transit engine; empty: "transit".
  std::string TransitPath{};
  std::string TransitKey{};
  std::string AppRoleNamespace{};
  // Empty: "approle".
  std::string AppRolePath{};
  std::string AppRoleID{};
  std::string AppRoleSecret{};
  std::string KubernetesNamespace{};
  // Empty: "kubernetes".
  std::string KubernetesPath{};
  std::string KubernetesRole{};
  // The service-account token, or the path of a file holding it.
  std::string KubernetesJWT{};
};

// The configuration of both transit kinds, fields in their documented order.
// Holds configuration only: no operation changes it, so any number of calls
// may run at once.
class vaultKind : public HSM, public vaultFields {
 public:
  // Paths of the TLS client key and certificate files.
  std::string TLSClientKey{};
  std::string TLSClientCertificate{};
  // Null: TLS 1.2 at least and the system's roots.
  std::shared_ptr<const sdk::kms::TLSConfig> TLS{};

  base::Error Close() override { return {}; }
  std::string Name() const final;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) override;
  base::Result<base::Bytes> Seal(const base::Context& ctx,
                                 std::span<const uint8_t> plaintext) override;
  base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                   std::span<const uint8_t> sealed) override;

  // The client of one operation: the fields, the product's word and a copy
  // of TLS that offers the client certificate (its files read now) whenever
  // a server asks for one.
  base::Result<vaultClient> newClient() const;

 protected:
  explicit vaultKind(const vaultProduct& product) : product_(&product) {}

 private:
  const vaultProduct* product_;
};

// Name "hsm:hashicorp:vault".
class HashicorpVault final : public vaultKind {
 public:
  HashicorpVault();
};

// Name "hsm:openssf:openbao".
class OpenBao final : public vaultKind {
 public:
  OpenBao();
};

}  // namespace ostrel::hsm
