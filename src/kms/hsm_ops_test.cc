// The HSM-entry commands on test nodes with named software keys: the checks
// across members whose entries differ, the last entry kept, restarts after
// removals, and members that share only some of their HSMs.
#include "internal/db/offline.h"
#include "kms/node_procs_test.h"

namespace ostrel::kms::testing {
namespace {

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

constexpr const char* kX = "hsm:test:x";
constexpr const char* kY = "hsm:test:y";

class HSMOps : public NodeProcs {
 protected:
  void SetUp() override {
    NodeProcs::SetUp();
    x_ = {kX, hsm::GenerateKey().value()};
    y_ = {kY, hsm::GenerateKey().value()};
  }

  std::vector<std::string> entries(int i) {
    auto st = status(i);
    if (!st) return {"<no status>"};
    return {st->hsms().begin(), st->hsms().end()};
  }

  void restart(int i, std::initializer_list<int> live) {
    stop(i);
    start(i);
    ASSERT_GE(waitLeader(live, 30s), 0);
  }

  namedKey x_, y_;
};

TEST_F(HSMOps, EntriesAcrossMembers) {
  const int a = addNode({x_, y_}), b = addNode({x_, y_});
  for (int i : {a, b}) start(i);
  base::Error err = client(a)->AddNode(bg(), {.Host = nodes_[b].addr()});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  ASSERT_GE(waitLeader({a, b}), 0);
  const std::vector<std::string> both = {kX, kY}, onlyY = {kY};
  EXPECT_EQ(entries(a), both);
  EXPECT_EQ(entries(b), both);

  struct {
    sdk::kms::AddHSMRequest req;
    int code;
    std::string text;
  } refused[] = {
      {{.Name = ""}, 400, "HSM name is empty"},
      {{.Name = "hsm:test:z"}, 400, "no such HSM configured"},
      {{.Name = kX}, 409, "sealed root encryption key entry already exists for HSM"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.req.Name);
    expectAPIError(client(b)->AddHSM(bg(), r.req), r.code, r.text);
  }

  // Entries that differ between members: X removed offline from b's file
  // stays removed when b starts again.
  stop(b);
  ASSERT_FALSE(internal::db::RemoveSealedKey(nodes_[b].dir + "/kms.db", kX));
  start(b);
  ASSERT_GE(waitLeader({a, b}), 0);
  EXPECT_EQ(entries(a), both);
  EXPECT_EQ(entries(b), onlyY);
  // a would keep X, but b would be left with nothing.
  const std::string last = "cannot remove the last sealed root encryption key entry";
  for (int i : {a, b}) expectAPIError(client(i)->RemoveHSM(bg(), {.Name = kY}), 409, last);
  expectAPIError(client(b)->AddHSM(bg(), {.Name = kX}), 400,
                 "sealed root encryption key entry already exists for HSM on " + nodes_[a].addr());
  err = client(b)->AddHSM(bg(), {.Name = kX, .Overwrite = true});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  EXPECT_EQ(entries(a), both);
  EXPECT_EQ(entries(b), both);

  // Two removals one after the other: the second is refused, and both nodes
  // still start with what is left.
  err = client(b)->RemoveHSM(bg(), {.Name = kX});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  for (int i : {a, b}) {
    EXPECT_EQ(entries(i), onlyY) << i;
    expectAPIError(client(i)->RemoveHSM(bg(), {.Name = kY}), 409, last);
  }
  restart(a, {a, b});
  restart(b, {a, b});
  for (int i : {a, b}) EXPECT_EQ(entries(i), onlyY) << i;

  // A member with Y alone: it reaches the others and they reach it.
  const int c = addNode({y_});
  start(c);
  err = client(a)->AddNode(bg(), {.Host = nodes_[c].addr()});
  ASSERT_FALSE(err) << err.Message() << allStderr();
  ASSERT_GE(waitLeader({a, b, c}), 0);
  for (int i : {a, c}) {
    auto st = client(i)->ClusterStatus(bg(), {});
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
    EXPECT_EQ(st->NodesUp.size(), 3u) << i;
    EXPECT_TRUE(st->NodesDown.empty()) << i;
  }
  expectAPIError(client(a)->AddHSM(bg(), {.Name = kX, .Overwrite = true}), 400,
                 "no such HSM configured on " + nodes_[c].addr());
  expectAPIError(client(c)->RemoveHSM(bg(), {.Name = kY}), 400,
                 "cannot remove currently active HSM");
  err = client(c)->AddHSM(bg(), {.Name = kY, .Overwrite = true});
  EXPECT_FALSE(err) << err.Message();

  for (int i : {a, b, c}) stop(i);
  for (int i : {a, b, c}) start(i);
  EXPECT_GE(waitLeader({a, b, c}, 30s), 0);
  for (int i : {a, b, c}) stop(i);
}

}  // namespace
}  // namespace ostrel::kms::testing
