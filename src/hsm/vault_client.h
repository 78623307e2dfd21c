// Package-internal: the client of both transit kinds, made anew for every
// operation. It logs in with AppRole or a Kubernetes service-account token,
// wraps and unwraps data keys with the transit engine and derives seeds with
// its HMAC.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hsm/dial.h"
#include "hsm/hashicorp_vault.h"
#include "hsm/http_helpers.h"
#include "hsm/json_reply.h"
#include "mtls/private_key.h"

namespace ostrel::hsm {

// What tells the two transit kinds apart.
struct vaultProduct {
  std::string_view Name;   // the HSM name, "hsm:hashicorp:vault"
  std::string_view Word;   // first word of request errors and dial's name word
  std::string_view Title;  // the product in client-certificate errors
};

inline constexpr vaultProduct kHashicorpVaultProduct{"hsm:hashicorp:vault", "hashicorp",
                                                     "Hashicorp Vault"};
inline constexpr vaultProduct kOpenBaoProduct{"hsm:openssf:openbao", "openbao", "OpenBao"};

// Read when KubernetesJWT is empty: the token file that the orchestrator
// mounts into every pod.
inline constexpr std::string_view kKubernetesTokenFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// The product's word, the kind's fields and its prepared TLS configuration.
struct vaultClient : vaultFields {
  std::string Product{};
  std::shared_ptr<const https::TLSConfig> TLS{};

  base::Result<base::Bytes> Seal(const base::Context& ctx, std::span<const uint8_t> plaintext) const;
  base::Result<base::Bytes> Unseal(const base::Context& ctx, std::span<const uint8_t> sealed) const;
  base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                            std::span<const uint8_t> context) const;

  // AppRole when both its ID and secret are set (and no Kubernetes role),
  // else Kubernetes when a role is set. The token, taken as the service
  // sent it.
  base::Result<std::string> login(const base::Context& ctx, Client& c) const;
  base::Result<std::string> loginWithAppRole(const base::Context& ctx, Client& c) const;
  base::Result<std::string> loginWithKubernetes(const base::Context& ctx, Client& c) const;
  // The login of method ("approle", "kubernetes") at its mount; causes
  // are kept where keep says so.
  base::Result<std::string> loginAt(const base::Context& ctx, Client& c, std::string_view method,
                                    std::string_view mount, std::string_view ns, jsonBody& body,
                                    bool keep) const;

  // The transit ciphertext text of data, as bytes.
  base::Result<base::Bytes> encrypt(const base::Context& ctx, Client& c, const std::string& token,
                                    std::span<const uint8_t> data,
                                    std::span<const uint8_t> ad) const;
  // The plaintext of a transit ciphertext text.
  base::Result<base::Bytes> decrypt(const base::Context& ctx, Client& c, const std::string& token,
                                    std::string_view ciphertext,
                                    std::span<const uint8_t> ad) const;
  // The transit HMAC-SHA-256 of message into mac.
  base::Error computeHMAC(const base::Context& ctx, Client& c, const std::string& token,
                          std::span<const uint8_t> message, std::span<uint8_t, 32> mac) const;

 private:
  // POSTs body once to segments below the base URL; body's text is wiped
  // once sent.
  base::Result<https::Response> post(const base::Context& ctx, Client& c,
                                     const std::vector<std::string>& segments,
                                     std::string body, std::string_view ns,
                                     const std::string* token) const;
  // POSTs body to the transit op: the 200 reply's JSON, or the logged
  // errors of a transit call, what naming the call in them.
  base::Result<json> transit(const base::Context& ctx, Client& c,
                                       const std::string& token, std::string_view op,
                                       jsonBody& body, std::string_view what) const;
  // "%s: failed to read response body: %v", logged.
  base::Error unreadable(const base::Error& cause) const;
  // The path of a transit call: "v1", the mount's parts, op and the key.
  std::vector<std::string> transitPath(std::string_view op) const;
};

// The error of a reply that is not 200: the service's "errors" joined by
// one space and cleaned, or "[%s] response body contained no error
// information", or "failed to read [%s] response body: %v". Reads at most
// 1,000,000 bytes; the body is closed.
base::Error vaultReadErrorResponse(https::Response& res);

}  // namespace ostrel::hsm
