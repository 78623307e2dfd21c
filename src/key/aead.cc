#include "key/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/panic.h"

namespace ostrel::key {
namespace {

// The EVP interfaces count in int; longer inputs go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) base::Panic("key: HMAC is not available");
  return mac;
}

// One HMAC-SHA-256 context per thread: setting the digest up costs more than
// the HMAC of a salt. It is re-keyed with zeros after each use, so no state of
// a caller's key stays behind in it.
class ThreadHMAC {
 public:
  ~ThreadHMAC() { EVP_MAC_CTX_free(ctx_); }

  EVP_MAC_CTX* get() {
    if (ctx_ == nullptr) {
      ctx_ = EVP_MAC_CTX_new(hmacAlgorithm());
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
          OSSL_PARAM_construct_end(),
      };
      if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1)
        base::Panic("key: HMAC-SHA-256 is not available");
    }
    return ctx_;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};
thread_local ThreadHMAC threadHMAC;

const EVP_CIPHER* aeadCipher(SecretKeyType t) {
  // Fetched once: the properties in force at first use (FIPS or not) decide.
  if (t == SecretKeyType::AES256) {
    static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return aes;
  }
  if (t == SecretKeyType::ChaCha20) {
    static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return chacha;
  }
  base::Panic("key: invalid secret key type");
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Feeds in through the cipher; out == nullptr feeds associated data.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in, bool encrypt) {
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kChunk);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n));
    if (ok != 1) return false;
    if (out != nullptr) out += written;
    in = in.subspan(n);
  }
  return true;
}

}  // namespace

void hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> msg,
                std::span<uint8_t, 32> out) {
  static constexpr uint8_t kScrub[kKeySize] = {};
  EVP_MAC_CTX* ctx = threadHMAC.get();
  size_t n = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1;
  while (ok && !msg.empty()) {
    const size_t part = std::min(msg.size(), kChunk);
    ok = EVP_MAC_update(ctx, msg.data(), part) == 1;
    msg = msg.subspan(part);
  }
  ok = ok && EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == out.size();
  ok = EVP_MAC_init(ctx, kScrub, sizeof kScrub, nullptr) == 1 && ok;
  if (!ok) base::Panic("key: HMAC-SHA-256 failed");
}

void deriveMessageKey(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kSaltSize> salt,
                      std::span<uint8_t, kKeySize> out) {
  switch (t) {
    case SecretKeyType::AES256:
      hmacSHA256(key, salt, out);
      return;
    case SecretKeyType::ChaCha20:
      crypto_core_hchacha20(out.data(), salt.data(), key.data(), nullptr);
      return;
  }
  base::Panic("key: invalid secret key type");
}

base::Error sealAEAD(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kNonceSize> nonce,
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> ad,
                     uint8_t* out) {
  const EVP_CIPHER* cipher = aeadCipher(t);
  if (cipher == nullptr) return base::Errorf("key: cipher {} is not available", String(t));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // Both AEADs take a 12-byte nonce by default.
  bool ok =
      ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
      update(ctx.get(), nullptr, ad, true) && update(ctx.get(), out, plaintext, true) &&
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &final_len) == 1 && final_len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(out, plaintext.size() + kTagSize);
    return base::Errorf("key: failed to encrypt with {}", String(t));
  }
  return {};
}

bool openAEAD(SecretKeyType t, KeyBytes key, std::span<const uint8_t, kNonceSize> nonce,
              std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const EVP_CIPHER* cipher = aeadCipher(t);
  if (cipher == nullptr) return false;
  const auto ciphertext = sealed.first(sealed.size() - kTagSize);
  std::array<uint8_t, kTagSize> tag;
  std::copy_n(sealed.end() - kTagSize, kTagSize, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) == 1 &&
            update(ctx.get(), nullptr, ad, false) && update(ctx.get(), out, ciphertext, false) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + ciphertext.size(), &final_len) == 1 &&
            final_len == 0;
  if (!ok) OPENSSL_cleanse(out, ciphertext.size());
  return ok;
}

}  // namespace ostrel::key
