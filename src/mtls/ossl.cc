/*
 * Wraps OpenSSL calls so that results come back in owning pointers and failures as base::Error.
 * Failed calls leave the thread's error queue empty, so an old reason cannot be blamed for a later
 * failure.
 */
#include "mtls/ossl.h"

#include <openssl/err.h>

namespace ostrel::mtls {

base::Error opensslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  // The reason is read before the queue is cleared. A code without a reason text also gets the
  // fallback.
  base::Error err = reason ? base::Error::New(reason) : base::Error::New(std::string(fallback));
  ERR_clear_error();
  return err;
}

base::Result<SecretBytes> decodeSecret(std::string_view text) {
  auto decoded = base::DecodeBase64URL(text);
  if (!decoded) return base::Fail(decoded.error());
  return SecretBytes(std::move(*decoded));
}

BNPtr getBN(const EVP_PKEY* key, const char* name) {
  // A null BIGNUM makes OpenSSL allocate one, which the returned pointer then owns.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BNPtr(bn);
}

// The caller keeps ownership of bld.
base::Result<PKeyPtr> keyFromParams(const char* alg, OSSL_PARAM_BLD* bld, int selection) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return base::Fail(opensslError("cannot build key"));
  return PKeyPtr(key);
}

}  // namespace ostrel::mtls
