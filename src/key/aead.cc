#include "key/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>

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

// One AEAD context per cipher and thread, keyed anew for each message:
// making and freeing a context costs more than sealing a short value. Every
// use ends with clear(), so that no message's key or key stream stays behind.
class ThreadAEAD {
 public:
  explicit ThreadAEAD(SecretKeyType t) : type_(t) {}
  ThreadAEAD(const ThreadAEAD&) = delete;
  ThreadAEAD& operator=(const ThreadAEAD&) = delete;
  ~ThreadAEAD() { EVP_CIPHER_CTX_free(ctx_); }

  // The context keyed for one message, encrypting or decrypting; nullptr on
  // failure.
  EVP_CIPHER_CTX* begin(const EVP_CIPHER* cipher, KeyBytes key,
                        std::span<const uint8_t, kNonceSize> nonce, bool encrypt) {
    if (ctx_ == nullptr && (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
    // Both AEADs take a 12-byte nonce by default.
    if (EVP_CipherInit_ex2(ctx_, hasCipher_ ? nullptr : cipher, key.data(), nonce.data(),
                           encrypt ? 1 : 0, nullptr) != 1) {
      reset();
      return nullptr;
    }
    hasCipher_ = true;
    return ctx_;
  }

  // Overwrites what the message left in the context. AES-GCM takes a key and
  // nonce of zeros: setting a key replaces the key schedule and all GCM state.
  // ChaCha20-Poly1305 would keep its last key stream block through that, so
  // its context state is freed (and cleansed).
  void clear() {
    static constexpr uint8_t kZeros[kKeySize] = {};
    if (type_ != SecretKeyType::AES256 ||
        EVP_CipherInit_ex2(ctx_, nullptr, kZeros, kZeros, -1, nullptr) != 1)
      reset();
  }

 private:
  void reset() {
    EVP_CIPHER_CTX_reset(ctx_);
    hasCipher_ = false;
  }

  const SecretKeyType type_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool hasCipher_ = false;  // ctx_ holds the cipher's state, to be keyed anew
};

ThreadAEAD& threadAEAD(SecretKeyType t) {
  thread_local ThreadAEAD aes(SecretKeyType::AES256), chacha(SecretKeyType::ChaCha20);
  return t == SecretKeyType::AES256 ? aes : chacha;
}

// Clears the thread's context when a seal or open ends, on every path.
class AEADUse {
 public:
  explicit AEADUse(ThreadAEAD& aead) : aead_(aead) {}
  AEADUse(const AEADUse&) = delete;
  AEADUse& operator=(const AEADUse&) = delete;
  ~AEADUse() {
    if (ctx_ != nullptr) aead_.clear();
  }

  EVP_CIPHER_CTX* begin(const EVP_CIPHER* cipher, KeyBytes key,
                        std::span<const uint8_t, kNonceSize> nonce, bool encrypt) {
    return ctx_ = aead_.begin(cipher, key, nonce, encrypt);
  }

 private:
  ThreadAEAD& aead_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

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
  AEADUse use(threadAEAD(t));
  EVP_CIPHER_CTX* ctx = use.begin(cipher, key, nonce, true);
  int final_len = 0;
  bool ok = ctx != nullptr && update(ctx, nullptr, ad, true) && update(ctx, out, plaintext, true) &&
            EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &final_len) == 1 && final_len == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plaintext.size()) == 1;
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
  AEADUse use(threadAEAD(t));
  EVP_CIPHER_CTX* ctx = use.begin(cipher, key, nonce, false);
  int final_len = 0;
  bool ok = ctx != nullptr && update(ctx, nullptr, ad, false) &&
            update(ctx, out, ciphertext, false) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + ciphertext.size(), &final_len) == 1 && final_len == 0;
  if (!ok) OPENSSL_cleanse(out, ciphertext.size());
  return ok;
}

}  // namespace ostrel::key
