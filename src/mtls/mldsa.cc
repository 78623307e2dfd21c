// ML-DSA keys: "k4:", the parameter-set byte and the 32-byte seed.
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "mtls/key_kinds.h"

namespace ostrel::mtls {

namespace {

constexpr size_t kSeedSize = 32;
// 33 bytes are 264 bits, exactly 44 characters of six bits, so no spare bits are left over.
constexpr size_t kTextSize = 44;  // base64url of the 33-byte payload

}  // namespace

// Runs key generation with the seed as a parameter, which makes the result a pure function of the
// seed and the parameter set. The parameter array points at the caller's seed and does not copy
// it, so the seed must stay alive during the call. The size check comes first in the condition, so
// a seed of the wrong length never reaches key generation.
base::Result<PKeyPtr> mldsaFromSeed(const MLDSAParams& params, std::span<const uint8_t> seed) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, params.name, nullptr));
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED,
                                        const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (seed.size() != kSeedSize || !ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), p) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return base::Fail(opensslError("key generation failed"));
  return PKeyPtr(key);
}

base::Result<PKeyPtr> parseMLDSA(std::string_view text) {
  // The count is in characters here and in decoded bytes further down. Neither message repeats the
  // text, which is key material.
  if (text.size() != kTextSize)
    return base::Fail(base::Errorf("mtls: invalid ML-DSA private key length {} characters, want {}",
                                   text.size(), kTextSize));
  auto data = decodeSecret(text);
  if (!data) {
    return base::Fail(
        base::Wrapf(data.error(), "mtls: invalid ML-DSA private key: {}", data.error()));
  }
  // Reading byte 0 and taking the 32 bytes after it as the seed both rely on this check.
  if (data->size() != 1 + kSeedSize)
    return base::Fail(base::Errorf("mtls: invalid ML-DSA private key length {}", data->size()));
  const MLDSAParams* params = mldsaByID((*data)[0]);
  if (!params)
    return base::Fail(base::Errorf("mtls: invalid ML-DSA parameter set 0x{:02x}", (*data)[0]));
  auto key = mldsaFromSeed(*params, data->span().subspan(1));
  if (!key) {
    return base::Fail(
        base::Wrapf(key.error(), "mtls: invalid ML-DSA private key: {}", key.error()));
  }
  return key;
}

base::Result<std::string> marshalMLDSA(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  const MLDSAParams* params = mldsaByName(name ? name : "");
  size_t pub_len = 0;
  // On failure pub_len stays 0, which matches no parameter set, so the comparison below turns the
  // key down.
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &pub_len) != 1) ERR_clear_error();
  if (!params || pub_len != params->public_key_size ||
      static_cast<size_t>(EVP_PKEY_get_size(key)) != params->signature_size)
    return base::Fail(base::Error::New("mtls: unsupported ML-DSA parameter set"));
  // The buffer has its full 33 bytes from the start and the seed is written straight in after the
  // id byte, so the seed does not pass through another buffer here.
  SecretBytes payload(1 + kSeedSize);
  payload[0] = params->id;
  size_t seed_len = 0;
  // The text form stores only the seed, so a key that was loaded without one cannot be written.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ML_DSA_SEED, payload.data() + 1,
                                      kSeedSize, &seed_len) != 1 ||
      seed_len != kSeedSize) {
    ERR_clear_error();
    return base::Fail(base::Error::New("mtls: ML-DSA private key has no seed"));
  }
  return "k4:" + base::EncodeBase64URL(payload.span());
}

}  // namespace ostrel::mtls
