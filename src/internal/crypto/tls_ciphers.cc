/*
 * Translates suite numbers into OpenSSL's names and applies them to a context. TLSCiphers picks
 * the numbers by FIPS mode, SetTLSCiphers passes them on, and SetTLSCipherList looks each one up
 * in kSuites. It builds one colon-separated string per protocol version, because OpenSSL
 * configures TLS 1.3 suites and older ones through separate calls.
 */
#include "internal/crypto/tls_ciphers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "internal/crypto/fips.h"

namespace ostrel::internal::crypto {
namespace {

struct Suite {
  uint16_t id;
  bool tls13;
  const char* name;  // OpenSSL's name
};

constexpr Suite kSuites[] = {
    {0x1301, true, "TLS_AES_128_GCM_SHA256"},
    {0x1302, true, "TLS_AES_256_GCM_SHA384"},
    {0x1303, true, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC02B, false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, false, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, false, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA9, false, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xCCA8, false, "ECDHE-RSA-CHACHA20-POLY1305"},
};

const Suite* find(uint16_t id) {
  for (const Suite& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

// A number returned here must also be in kSuites, or SetTLSCiphers fails.
std::vector<uint16_t> TLSCiphers() {
  if (FIPSEnabled()) return {0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030};
  return {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA9, 0xCCA8};
}

base::Error SetTLSCiphers(SSL_CTX* ctx) {
  std::vector<uint16_t> ids = TLSCiphers();
  return SetTLSCipherList(ctx, ids);
}

base::Error SetTLSCipherList(SSL_CTX* ctx, std::span<const uint16_t> ids) {
  std::string tls13, tls12;
  for (uint16_t id : ids) {
    const Suite* s = find(id);
    // An unknown number leaves ctx untouched, since both strings are complete before the first
    // setter runs.
    if (s == nullptr) return base::Errorf("crypto: unknown TLS cipher suite {:#06x}", id);
    std::string& list = s->tls13 ? tls13 : tls12;
    // Drops repeated numbers. The substring search is enough because no name in kSuites is
    // contained in another.
    if (list.find(s->name) != std::string::npos) continue;
    if (!list.empty()) list += ':';
    list += s->name;
  }
  // A list of one version's suites leaves the other version's defaults.
  if ((!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) ||
      (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1)) {
    ERR_clear_error();
    return base::Error::New("crypto: cannot set the TLS cipher suites");
  }
  return {};
}

}  // namespace ostrel::internal::crypto
