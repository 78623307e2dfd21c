#include "internal/crypto/x5O9/legacy_pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace ostrel::internal::crypto::x5O9 {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr std::string_view kModes[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC",
                                       "AES-256-CBC"};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<base::Bytes> decryptPEMBlock(const PEMBlock& block, std::string_view password) {
  const std::string* dek = block.Header("DEK-Info");
  if (!dek) return base::Fail(base::Error::New("pem: no DEK-Info header in block"));
  size_t comma = dek->find(',');
  if (comma == std::string::npos)
    return base::Fail(base::Error::New("pem: malformed DEK-Info header"));
  const std::string mode = dek->substr(0, comma);
  const std::string_view iv_hex = std::string_view(*dek).substr(comma + 1);

  bool known = false;
  for (std::string_view m : kModes) known = known || m == mode;
  if (!known) return base::Fail(base::Error::New("pem: unknown encryption mode"));
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, mode.c_str(), nullptr));
  if (!cipher) {
    ERR_clear_error();
    return base::Fail(base::Errorf("pem: encryption mode '{}' is not available", mode));
  }
  const size_t block_size = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  const size_t key_size = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get()));

  base::Bytes iv;
  if (iv_hex.size() != 2 * block_size)
    return base::Fail(base::Error::New("pem: incorrect IV size"));
  for (size_t i = 0; i < iv_hex.size(); i += 2) {
    int hi = hexDigit(iv_hex[i]), lo = hexDigit(iv_hex[i + 1]);
    if (hi < 0 || lo < 0)
      return base::Fail(base::Error::New("pem: malformed IV in DEK-Info header"));
    iv.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (block.Bytes.empty() || block.Bytes.size() % block_size != 0)
    return base::Fail(base::Error::New("pem: encrypted data is not a multiple of the block size"));

  std::array<uint8_t, EVP_MAX_KEY_LENGTH> key{};
  // The RFC 1423 key: MD5 over password and salt (the IV's first 8 bytes),
  // extended by chaining until the key is long enough.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), iv.data(),
                     reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, key.data(),
                     nullptr) != static_cast<int>(key_size)) {
    ERR_clear_error();
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail(base::Error::New("pem: key derivation failed"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(block.Bytes.size() + block_size);
  int n1 = 0, n2 = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n1, block.Bytes.data(),
                              static_cast<int>(block.Bytes.size())) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(base::Error::New("pem: decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(base::Error::New("pem: decryption password incorrect"));
  }
  OPENSSL_cleanse(out.data() + n1 + n2, out.size() - static_cast<size_t>(n1 + n2));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace ostrel::internal::crypto::x5O9
