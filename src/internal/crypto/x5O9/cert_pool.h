// Pools of trusted CA certificates: the system's roots plus PEM files.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/crypto/x5O9/ossl_ptr.h"

namespace ostrel::internal::crypto::x5O9 {

// A set of trusted certificates as an OpenSSL store. Adding and verifying are
// thread-safe (the store locks itself); a TLS context that is given Store()
// sees certificates added later.
class CertPool {
 public:
  // An empty pool.
  CertPool();
  // The system's trusted roots; an empty pool when they cannot be loaded.
  static CertPool System();

  CertPool(CertPool&&) noexcept = default;
  CertPool& operator=(CertPool&&) noexcept = default;

  // Adds a certificate (taking a reference of its own).
  void AddCert(X509* cert);
  // Adds every parseable "CERTIFICATE" block of pem (text around blocks is
  // ignored); true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);

  // The store, owned by the pool; callers that keep it take a reference.
  X509_STORE* Store() const { return store_.get(); }

 private:
  explicit CertPool(X509StorePtr store) : store_(std::move(store)) {}
  X509StorePtr store_;
};

// The system's roots plus, for a non-empty path, the certificates of that file
// or of every file (not subdirectory) of that directory. A file from which no
// certificate can be added fails with "mtls: failed to add CA certificate
// '<path>'"; failures to open, list or read are returned as path errors.
base::Result<CertPool> ReadCertPool(const std::string& path);

}  // namespace ostrel::internal::crypto::x5O9
