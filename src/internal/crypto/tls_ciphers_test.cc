#include "internal/crypto/tls_ciphers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <set>
#include <string>

namespace ostrel::internal::crypto {
namespace {

// Turns the FIPS preference of the default library context on for a scope.
// Nothing may fetch algorithms meanwhile: no FIPS provider is loaded here.
class FIPSMode {
 public:
  FIPSMode() { EVP_default_properties_enable_fips(nullptr, 1); }
  ~FIPSMode() { EVP_default_properties_enable_fips(nullptr, 0); }
};

std::set<uint16_t> allowedBy(SSL_CTX* ctx) {
  std::set<uint16_t> ids;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
    ids.insert(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
  return ids;
}

TEST(TLSCiphers, DefaultList) {
  EXPECT_EQ(TLSCiphers(), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xC02F,
                                                 0xC030, 0xCCA9, 0xCCA8}));
}

TEST(TLSCiphers, FIPSModeLeavesOutChaCha20) {
  std::vector<uint16_t> fips;
  {
    FIPSMode on;
    fips = TLSCiphers();
  }
  EXPECT_EQ(fips, (std::vector<uint16_t>{0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030}));
  // Read on every call: back to the full list.
  EXPECT_EQ(TLSCiphers().size(), 9u);
}

TEST(SetTLSCiphers, AllowsExactlyTheListedSuites) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_FALSE(SetTLSCiphers(ctx));
  std::vector<uint16_t> want = TLSCiphers();
  EXPECT_EQ(allowedBy(ctx), std::set<uint16_t>(want.begin(), want.end()));
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace ostrel::internal::crypto
