/*
 * Wraps AES-GCM, HMAC-SHA-256, random bytes, hex and base64 so that callers can hold binary data
 * in std::string. SealGCM and OpenGCM share one layout, IV then ciphertext then tag, and the other
 * functions stand alone. An OpenSSL failure in the HMAC or the random source throws, while input
 * that does not open or decode comes back as nullopt.
 */
#include "internal/testkit/service_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "internal/testkit/aes.h"

namespace ostrel::internal::testkit {
namespace {

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
std::span<const uint8_t> b(std::string_view s) { return {u(s), s.size()}; }
std::string str(const base::Bytes& b) { return {b.begin(), b.end()}; }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testkit: service crypto: ") + what);
}

}  // namespace

std::string SealGCM(const ServiceKey& key, std::string_view plaintext, std::string_view ad) {
  GCMSealed sealed = AESGCMSeal(key, b(plaintext), b(ad));
  return str(sealed.IV) + str(sealed.Ciphertext) + str(sealed.Tag);
}

std::optional<std::string> OpenGCM(const ServiceKey& key, std::string_view sealed,
                                   std::string_view ad) {
  if (sealed.size() < 12 + 16) return std::nullopt;
  // For 33 bytes the IV is bytes 0 to 11, the ciphertext the 5 bytes from 12, and the tag the last
  // 16. An empty plaintext gives exactly 28 bytes, the least accepted above.
  auto plain = AESGCMOpen(key, b(sealed.substr(0, 12)), b(sealed.substr(12, sealed.size() - 28)),
                          b(sealed.substr(sealed.size() - 16)), b(ad));
  if (!plain) return std::nullopt;
  return str(*plain);
}

std::string HMACSHA256(const ServiceKey& key, std::string_view message) {
  std::string out(32, '\0');
  unsigned int n = 0;
  check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(message), message.size(),
             u(out), &n) != nullptr && n == 32,
        "hmac");
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(u(out), static_cast<int>(n)) == 1, "random");
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string ToBase64(std::string_view b) {
  // Every 3 bytes, or part of them, take 4 characters, and EVP_EncodeBlock adds a NUL: 5 bytes
  // need 9, cut back to the 8 it returns.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(u(out), u(b), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(u(out), u(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "aGk=" returns 3, and taking off 1 leaves the 2
  // real bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace ostrel::internal::testkit
