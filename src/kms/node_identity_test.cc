// The node identity that a fixed software HSM key derives: it depends on the
// internode label, so every node of every cluster depends on these bytes.
#include <gtest/gtest.h>

#include "hsm/derivation.h"
#include "hsm/key.h"

namespace ostrel::kms {
namespace {

TEST(NodeIdentity, FrozenForAFixedKey) {
  // The 32 bytes 0, 1, ..., 31.
  auto key = hsm::ParseKey("hsm:aes256:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(key) << key.error().Message();
  auto node = key->PrivateKey(base::Context::Background(), base::AsBytes(hsm::kInternodeLabel));
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->Identity().String(), "h1:4if8xjS-dhbXQl0YPHJb222RH7BVMY-7ELRoCvok2X0");
  // Another label gives another key.
  auto admin = key->PrivateKey(base::Context::Background(), {});
  ASSERT_TRUE(admin);
  EXPECT_NE(admin->Identity(), node->Identity());
}

}  // namespace
}  // namespace ostrel::kms
