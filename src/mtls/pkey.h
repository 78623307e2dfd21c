// Owning pointer to an OpenSSL key object.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace ostrel::mtls {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

}  // namespace ostrel::mtls
