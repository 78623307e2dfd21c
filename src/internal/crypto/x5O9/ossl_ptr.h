// Owning pointers to the OpenSSL objects that certificates and pools are made of.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace ostrel::internal::crypto::x5O9 {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct EVPPKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, EVPPKeyFree>;

}  // namespace ostrel::internal::crypto::x5O9
