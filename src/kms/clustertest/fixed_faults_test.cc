// Faults once found in the cluster, kept fixed, each under load and ending
// in the full invariant check.
#include <gtest/gtest.h>

#include "kms/clustertest/cluster_fixture_test.h"
#include "sdk/kms/client_ops.h"

namespace ostrel::kms::clustertest {
namespace {

using FixedFault = ClusterTest;

// A key ring of the most versions a client may send, imported through the
// leader: it commits, reaches every member, and the cluster stays writable.
TEST_F(FixedFault, LargestKeyRingImportReplicates) {
  auto ids = loadedCluster(3);
  ASSERT_FALSE(ids.empty());
  sleepElections(1);
  int leader = leaderOf(ids);
  ASSERT_GE(leader, 0);

  sdk::kms::ImportKeyRingRequest req{.Name = "ring"};
  std::mt19937 rnd(7);
  for (uint32_t v = 1; v <= 10000; ++v) {
    sdk::kms::ImportKeyVersion ver{.Version = v, .Type = sdk::kms::SecretKeyType::AES256};
    ver.Key.resize(32);
    ver.MACKey.resize(32);
    for (auto& b : ver.Key) b = static_cast<uint8_t>(rnd());
    for (auto& b : ver.MACKey) b = static_cast<uint8_t>(rnd());
    req.Versions.push_back(std::move(ver));
  }
  Op op;
  op.Node = leader;
  op.Command = "KEY:IMPORTRING";
  op.Arg = std::string(kEnclave) + "/ring";
  op.Write = true;
  op.Start = Clock::now();
  base::Error err = sdk::kms::sendWrite(
      *client(leader), base::Context::WithTimeout(base::Context::Background(), 60s),
      sdk::kms::cmds::kKeyImportRing, kEnclave, nodes_[leader].addr(), req);
  op.End = Clock::now();
  op.Result = Classify(err);
  if (err) op.Error = err.Message();
  history_.Add(op);
  EXPECT_FALSE(err) << err.Message() << tails();
  history_.Note("imported", true);
  finish(ids);
}

}  // namespace
}  // namespace ostrel::kms::clustertest
