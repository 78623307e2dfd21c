/*
 * Derives a key of the requested length from a secret, a label and a context, using HMAC in
 * counter mode. Each block authenticates the counter, label, a zero byte, context and total output
 * length in bytes, and the blocks are joined with the last one cut to fit. One overload fills the
 * caller's span; the other allocates the result and delegates to it. Failures panic.
 */
#include "internal/crypto/derive_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/panic.h"

namespace ostrel::internal::crypto {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fixes the byte order whatever the host uses: 32 becomes 20 00 00 00 in hex.
std::array<uint8_t, 4> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Empty parts may come with a null pointer; they add nothing.
bool update(EVP_MAC_CTX* ctx, std::span<const uint8_t> b) {
  return b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1;
}

}  // namespace

void DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, std::span<const uint8_t> label,
               std::span<const uint8_t> context, std::span<uint8_t> out) {
  if (out.empty()) return;
  // Keeps the cast of the length below lossless, and the 32-bit block counter from wrapping.
  if (out.size() > UINT32_MAX) base::Panic("crypto: derived key length exceeds 32 bits");
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) base::Panic("crypto: HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) base::Panic("crypto: out of memory");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(hash)), 0),
      OSSL_PARAM_construct_end(),
  };
  const size_t s = static_cast<size_t>(EVP_MD_get_size(hash));
  const uint8_t zero = 0;
  // Computed before the loop because out shrinks there. Every block covers the full length, so a
  // 16-byte key is not simply the start of a 32-byte key from the same inputs.
  const auto length = le32(static_cast<uint32_t>(out.size()));
  std::array<uint8_t, EVP_MAX_MD_SIZE> block;
  // HMAC with an empty key is defined, but a null key pointer tells OpenSSL
  // to keep the previous key, and there is none yet.
  const uint8_t* key_data = key.empty() ? &zero : key.data();

  // The counter starts at 1. For 48 bytes with SHA-256, block 1 supplies 32 bytes and block 2 the
  // remaining 16.
  for (uint32_t i = 1; !out.empty(); ++i) {
    const auto counter = le32(i);
    // The order of the updates is part of the result: changing it changes every derived key. The
    // zero byte keeps label "ab" with context "c" apart from label "a" with context "bc".
    size_t n = 0;
    // Re-keying resets the HMAC between blocks.
    bool ok = EVP_MAC_init(ctx.get(), key_data, key.size(), params) == 1 &&
              EVP_MAC_update(ctx.get(), counter.data(), counter.size()) == 1 &&
              update(ctx.get(), label) && EVP_MAC_update(ctx.get(), &zero, 1) == 1 &&
              update(ctx.get(), context) &&
              EVP_MAC_update(ctx.get(), length.data(), length.size()) == 1 &&
              EVP_MAC_final(ctx.get(), block.data(), &n, block.size()) == 1;
    if (!ok || n != s) base::Panic("crypto: HMAC failed");
    const size_t take = std::min(n, out.size());
    std::copy_n(block.begin(), take, out.begin());
    out = out.subspan(take);
  }
  // The last block can hold bytes beyond those copied out. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset of a dying buffer.
  OPENSSL_cleanse(block.data(), block.size());
}

base::Bytes DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, uint32_t length,
                      std::span<const uint8_t> label, std::span<const uint8_t> context) {
  base::Bytes out(length);
  DeriveKey(hash, key, label, context, out);
  return out;
}

}  // namespace ostrel::internal::crypto
