/*
 * Checks, for both ciphers, that DecryptTo can open values of different lengths into one buffer
 * owned by the caller. The order of the calls matters, as each one starts from the contents and
 * capacity that the one before left in out.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/testkit/hex.h"
#include "key/secret_key.h"
#include "sdk/kms/error.h"

namespace ostrel::key {
namespace {

using internal::testkit::BytesOf;

// One buffer opens values of any length in turn; a failure leaves it empty.
TEST(DecryptToTest, ReusesOneBuffer) {
  for (SecretKeyType t : {SecretKeyType::AES256, SecretKeyType::ChaCha20}) {
    SCOPED_TRACE(String(t));
    SecretKey k = GenerateSecretKey(t).value();
    const base::Bytes ad = BytesOf("enclave/e1/policy/p1");
    const std::string longer(3000, 'x');
    auto ctLong = k.Encrypt(BytesOf(longer), ad).value();
    auto ctShort = k.Encrypt(BytesOf("short"), ad).value();

    base::Bytes out;
    // Room enough for "short" but not for the 3000 bytes of longer, so the second call has to grow
    // the buffer.
    out.reserve(1024);
    ASSERT_FALSE(k.DecryptTo(ctShort, ad, out));
    EXPECT_EQ(out, BytesOf("short"));
    ASSERT_FALSE(k.DecryptTo(ctLong, ad, out));
    EXPECT_EQ(out, BytesOf(longer));
    const size_t capacity = out.capacity();
    ASSERT_FALSE(k.DecryptTo(ctShort, ad, out));
    EXPECT_EQ(out, BytesOf("short"));
    EXPECT_EQ(out.capacity(), capacity);

    // out still holds "short" here, so finding it empty afterwards shows that the failure cleared
    // it.
    base::Error err = k.DecryptTo(ctLong, BytesOf("enclave/e1/policy/p2"), out);
    EXPECT_TRUE(base::Is(err, sdk::kms::ErrInvalidCiphertext));
    EXPECT_TRUE(out.empty());
    err = k.DecryptTo(base::Bytes(28), ad, out);
    EXPECT_TRUE(base::Is(err, sdk::kms::ErrInvalidCiphertext));
    EXPECT_TRUE(out.empty());
    // The same answer as Decrypt.
    EXPECT_EQ(k.Decrypt(ctLong, ad).value(), BytesOf(longer));
  }
}

}  // namespace
}  // namespace ostrel::key
