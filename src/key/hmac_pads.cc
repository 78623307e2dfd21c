// The low-level SHA-256 interface is the only one that lets a hash continue
// from a saved state without a heap context per key.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "key/hmac_pads.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace ostrel::key {
namespace {

constexpr size_t kBlock = 64;

// The state after one pad block of key.
void padState(KeyBytes key, uint8_t pad, std::array<uint32_t, 8>& out) {
  uint8_t block[kBlock];
  std::fill(std::begin(block), std::end(block), pad);
  for (size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, block, sizeof block);
  std::copy(std::begin(c.h), std::end(c.h), out.begin());
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(block, sizeof block);
}

// A context that continues from state, one block in.
void resume(const std::array<uint32_t, 8>& state, SHA256_CTX& c) {
  SHA256_Init(&c);
  std::copy(state.begin(), state.end(), std::begin(c.h));
  c.Nl = kBlock * 8;
}

}  // namespace

bool hmacPadsUsable() {
  static const bool usable = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const OSSL_PROVIDER* p = md == nullptr ? nullptr : EVP_MD_get0_provider(md);
    const bool dflt = p != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(p), "default") == 0;
    EVP_MD_free(md);
    return dflt;
  }();
  return usable;
}

void makeHMACPads(KeyBytes key, HMACPads& out) {
  padState(key, 0x36, out.inner);
  padState(key, 0x5c, out.outer);
}

void hmacWithPads(const HMACPads& pads, std::span<const uint8_t> msg, std::span<uint8_t, 32> out) {
  uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA256_CTX c;
  resume(pads.inner, c);
  SHA256_Update(&c, msg.data(), msg.size());
  SHA256_Final(inner, &c);
  resume(pads.outer, c);
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(out.data(), &c);
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace ostrel::key
