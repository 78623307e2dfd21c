#include "hsm/derivation.h"

#include <openssl/evp.h>

#include <algorithm>

#include "hsm/new_private_key.h"
#include "hsm/secret.h"
#include "internal/crypto/derive_key.h"

namespace ostrel::hsm {

base::Bytes prefixSeed(std::span<const uint8_t> context) {
  base::Bytes m(kAPIKeyPrefix.size() + context.size());
  std::copy(kAPIKeyPrefix.begin(), kAPIKeyPrefix.end(), m.begin());
  std::copy(context.begin(), context.end(), m.begin() + kAPIKeyPrefix.size());
  return m;
}

void deriveSeed(std::span<const uint8_t> k, std::string_view label,
                std::span<const uint8_t> context, std::span<uint8_t, 32> seed) {
  internal::crypto::DeriveKey(EVP_sha256(), k, base::AsBytes(label), prefixSeed(context), seed);
}

base::Result<mtls::PrivateKey> derivePrivateKey(std::span<const uint8_t> k, std::string_view label,
                                                std::span<const uint8_t> context) {
  secretBytes<32> seed;
  deriveSeed(k, label, context, seed.bytes);
  return newPrivateKey(seed.bytes);
}

}  // namespace ostrel::hsm
