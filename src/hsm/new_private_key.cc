/*
 * Generates an ML-DSA-44 key through OpenSSL's EVP interface and hands it to mtls::NewPrivateKey.
 * The seed goes in as a generation parameter in place of fresh randomness, so equal seeds give
 * equal keys.
 */
#include "hsm/new_private_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "mtls/pkey.h"

namespace ostrel::hsm {
namespace {

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The reason OpenSSL queued last, or what failed; the queue is cleared.
std::string opensslReason(const char* what) {
  // The code is read before the queue is cleared, which would drop it; 0 means nothing was queued,
  // and the text is then what alone.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(what) + ": " + reason : std::string(what);
}

}  // namespace

base::Result<mtls::PrivateKey> newPrivateKey(std::span<const uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-44", nullptr));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED,
                                        const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  // The order is fixed: parameters can be set only once keygen_init has prepared the context, and
  // must be there before generation. A null ctx means no provider offers ML-DSA-44.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return base::Fail(base::Errorf("hsm: failed to generate private key: {}",
                                   opensslReason("ML-DSA-44 key generation failed")));
  }
  mtls::PKeyPtr key(raw);
  auto pk = mtls::NewPrivateKey(key.get());
  if (!pk) return base::Fail(base::Errorf("hsm: failed to generate private key: {}", pk.error()));
  return pk;
}

}  // namespace ostrel::hsm
