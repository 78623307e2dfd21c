/*
 * Seals and opens buffers with AES-256-GCM and encrypts whole blocks in CBC or ECB. Each call
 * works on its own cipher context, so nothing carries over between calls. The block modes share
 * run and differ only in cipher and IV, while the GCM pair drives the context itself, because
 * additional data and the tag need further steps in a fixed order.
 */
#include "internal/testkit/aes.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "internal/crypto/random.h"

namespace ostrel::internal::testkit {
namespace {

using ctxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

ctxPtr newCtx() { return ctxPtr(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("testkit: aes: ") + what);
}

// One pass of cipher over in, no padding.
base::Bytes run(const EVP_CIPHER* cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                std::span<const uint8_t> in) {
  // OpenSSL takes key as a bare pointer and would read 32 bytes whatever the span holds. Empty
  // input passes and gives empty output.
  if (key.size() != 32 || in.size() % 16 != 0) throw std::runtime_error("testkit: aes: bad sizes");
  auto c = newCtx();
  check(EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()),
        "init");
  // With padding on, 32 bytes of input would come out as 48.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  base::Bytes out(in.size() + 16);
  int n = 0, m = 0;
  check(EVP_EncryptUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())),
        "update");
  check(EVP_EncryptFinal_ex(c.get(), out.data() + n, &m), "final");
  out.resize(n + m);
  return out;
}

}  // namespace

GCMSealed AESGCMSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                     std::span<const uint8_t> ad) {
  if (key.size() != 32) throw std::runtime_error("testkit: aes: bad key size");
  GCMSealed s;
  s.IV.resize(12);
  // ReadRandom's result is true on failure. GCM breaks down if an IV repeats under one key, so
  // there is no fallback.
  if (internal::crypto::ReadRandom(s.IV)) throw std::runtime_error("testkit: aes: no randomness");
  auto c = newCtx();
  check(EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), s.IV.data()), "init");
  int n = 0;
  // A null output pointer marks the input as additional data, which has to go in before the
  // plaintext.
  if (!ad.empty())
    check(EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())), "ad");
  s.Ciphertext.resize(plaintext.size());
  check(EVP_EncryptUpdate(c.get(), s.Ciphertext.data(), &n, plaintext.data(),
                          static_cast<int>(plaintext.size())),
        "update");
  int m = 0;
  // GCM has no partial block to flush, so this adds no bytes; it completes the tag, which can be
  // read only afterwards.
  check(EVP_EncryptFinal_ex(c.get(), s.Ciphertext.data() + n, &m), "final");
  s.Tag.resize(16);
  check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, s.Tag.data()), "tag");
  return s;
}

std::optional<base::Bytes> AESGCMOpen(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                      std::span<const uint8_t> ciphertext,
                                      std::span<const uint8_t> tag, std::span<const uint8_t> ad) {
  if (key.size() != 32 || iv.empty() || tag.size() != 16) return std::nullopt;
  auto c = newCtx();
  // The cipher goes in alone first: the IV length must be set before the IV itself is handed over.
  check(EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "init");
  check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr),
        "iv length");
  check(EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), iv.data()), "key");
  int n = 0;
  if (!ad.empty())
    check(EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())), "ad");
  base::Bytes out(ciphertext.size());
  check(EVP_DecryptUpdate(c.get(), out.data(), &n, ciphertext.data(),
                          static_cast<int>(ciphertext.size())),
        "update");
  check(EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data())),
        "tag");
  int m = 0;
  // This compares the tag set above. Until it succeeds, out holds unverified plaintext, which is
  // dropped on a mismatch.
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) return std::nullopt;
  return out;
}

base::Bytes AESCBCNoPad(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                        std::span<const uint8_t> plaintext) {
  if (iv.size() != 16) throw std::runtime_error("testkit: aes: bad IV size");
  return run(EVP_aes_256_cbc(), key, iv, plaintext);
}

base::Bytes AESECBNoPad(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  return run(EVP_aes_256_ecb(), key, {}, plaintext);
}

}  // namespace ostrel::internal::testkit
