#include "hsm/new_private_key.h"

#include <gtest/gtest.h>

#include <array>

namespace ostrel::hsm {
namespace {

TEST(NewPrivateKey, DeterministicFromSeed) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  auto a = newPrivateKey(seed);
  auto b = newPrivateKey(seed);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Identity(), b->Identity());
  // The text form carries the ML-DSA-44 byte and the seed itself.
  EXPECT_EQ(a->String(), "k4:4AABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f");
  seed[0] ^= 1;
  auto c = newPrivateKey(seed);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->Identity(), a->Identity());
}

}  // namespace
}  // namespace ostrel::hsm
