/*
 * Checks the node table character by character, first plain and then with terminal styles. Both
 * passes use one hand-built status, so they differ only in the global style setting, which has to
 * be set before each call to nodeTable.
 */
#include <gtest/gtest.h>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/ls.h"

namespace ostrel::cmd {
namespace {

sdk::kms::ServerStatusResponse up(std::string role, base::Duration uptime, std::string host) {
  sdk::kms::ServerStatusResponse s;
  s.Role = std::move(role);
  s.UpTime = uptime;
  s.Host = std::move(host);
  return s;
}

TEST(NodeTable, UpAndDownNodesInOneIDOrder) {
  sdk::kms::ClusterStatusResponse st;
  // Filled out of order, with the down node's ID between the other two, so only a real merge gives
  // 0, 1, 2.
  st.NodesUp[2] = up("Follower", std::chrono::seconds(5400), "10.0.0.3:7373");
  st.NodesUp[0] = up("Leader", std::chrono::seconds(42), "10.0.0.1:7373");
  st.NodesDown[1] = "10.0.0.2:7373";

  SetStyles(false, false);
  EXPECT_EQ(nodeTable(st),
            "Node Status  Role     Uptime      Host\n"
            "   0 UP      Leader   42s         10.0.0.1:7373\n"
            "   1 DOWN    ----     ----        10.0.0.2:7373\n"
            "   2 UP      Follower 1h30m0s     10.0.0.3:7373\n");

  // Styled, each header text on its own and the cells coloured.
  SetStyles(true, false);
  const std::string styled = nodeTable(st);
  EXPECT_EQ(styled.substr(0, styled.find('\n')),
            "\x1b[4mNode\x1b[0m \x1b[4mStatus \x1b[0m \x1b[4mRole    \x1b[0m "
            "\x1b[4mUptime     \x1b[0m \x1b[4mHost\x1b[0m");
  // The dashes of a down node stay uncoloured.
  EXPECT_NE(styled.find("   1 \x1b[31mDOWN   \x1b[0m ---- "), std::string::npos);
  EXPECT_NE(styled.find("\x1b[32mUP     \x1b[0m Leader   42s         \x1b[34m10.0.0.1:7373\x1b[0m\n"),
            std::string::npos);
  // Styles are global to the process, so they are switched off again for later tests.
  SetStyles(false, false);
}

}  // namespace
}  // namespace ostrel::cmd
