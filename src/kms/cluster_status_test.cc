#include <gtest/gtest.h>

#include "kms/ops_node_test.h"

namespace ostrel::kms {
namespace {

class ClusterStatus : public testing::OpsNode {};

// A lone node answers with its own status and asks no one.
TEST_F(ClusterStatus, LoneNodeIsUp) {
  auto st = admin().ClusterStatus(ctx(), {});
  ASSERT_TRUE(st.has_value()) << testing::answerOf(st.error());
  ASSERT_EQ(st->NodesUp.size(), 1u);
  EXPECT_TRUE(st->NodesDown.empty());
  const auto& [id, node] = *st->NodesUp.begin();
  EXPECT_EQ(id, 0);
  EXPECT_EQ(node.Role, "Leader");
}

}  // namespace
}  // namespace ostrel::kms
