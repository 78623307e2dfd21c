// A stand-in for the transit engine of HashiCorp Vault and OpenBao, which
// speak one API: AppRole and Kubernetes logins (each under its own mount and
// namespace) hand out tokens; encrypt, decrypt and hmac under one versioned
// key take them. Errors are answered as {"errors": [...]}. On the test kit's
// StandIn; its own formats are its own (AES-256-GCM, HMAC-SHA-256).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/overrides.h"
#include "internal/testkit/stand_in.h"

namespace ostrel::internal::testkit {

// Thread-safe. Starts with key version 1.
class VaultStandIn {
 public:
  struct Options {
    // The server's certificate; ClientCAs makes a client certificate
    // verified under them a condition of every handshake.
    StandIn::Options Server{};
    // Mount paths as the service has them ("team/transit"), the transit
    // key's name as it is (sent escaped), and the namespace that calls to
    // each mount must name ("" none).
    std::string TransitPath = "transit";
    std::string TransitNamespace{};
    std::string Key = "seal-key";
    std::string AppRolePath = "approle";
    std::string AppRoleNamespace{};
    std::string RoleID = "role-id";
    std::string SecretID = "secret-id";
    std::string KubernetesPath = "kubernetes";
    std::string KubernetesNamespace{};
    std::string Role = "ostrel";
    std::string JWT = "jwt.of.ostrel";
  };

  VaultStandIn();
  explicit VaultStandIn(Options opts);

  std::string URL() const { return server_->URL(); }
  std::string Addr() const { return server_->Addr(); }
  std::shared_ptr<X509_STORE> Roots() const { return server_->Roots(); }

  // A new latest version of the key; its number.
  uint32_t AddVersion();
  // The HMAC key of version n, to check derivations against.
  std::array<uint8_t, 32> HMACKey(uint32_t n) const;

  // Every later request of call ("approle", "kubernetes", "encrypt",
  // "decrypt", "hmac") is answered with reply instead.
  void Override(std::string call, Reply reply) { overrides_.Set(std::move(call), std::move(reply)); }
  void ClearOverrides() { overrides_.Clear(); }

  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  size_t Count() const { return server_->Count(); }
  // The TLS handshakes so far: one per connection.
  size_t Handshakes() const { return server_->Offered().size(); }
  void Clear() { server_->Clear(); }

  // One path segment as a client must escape it: everything but
  // unreserved characters percent-encoded.
  static std::string Escape(std::string_view segment);

 private:
  struct version {
    std::array<uint8_t, 32> seal{}, mac{};
  };
  Reply login(const std::string& call, const RecordedRequest& r);
  Reply transit(const std::string& call, const RecordedRequest& r);

  const Options opts_;
  mutable std::mutex mu_;
  std::map<uint32_t, version> versions_;
  std::set<std::string> tokens_;
  Overrides overrides_;
  // Last: it stops serving before the state above goes.
  std::unique_ptr<StandIn> server_;
};

}  // namespace ostrel::internal::testkit
