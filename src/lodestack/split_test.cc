// Splitting the node of a large transaction copies each element once.
#include <gtest/gtest.h>

#include <deque>

#include "lodestack/node.h"
#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

TEST(Split, LargeNodeIsCutInOnePass) {
  TempDir dir;
  Options o;
  o.PageSize = 4096;
  auto db = DB::Open(dir.File("split.db"), 0640, &o);
  ASSERT_TRUE(db);
  auto tx = (*db)->Begin(true);
  ASSERT_TRUE(tx);
  const size_t n = 20000;
  std::deque<std::string> keys;
  Node node;
  node.bucket = (*tx)->root();
  node.isLeaf = true;
  for (size_t i = 0; i < n; i++) {
    keys.push_back(fmt::format("key{:06}", i));
    node.inodes.push_back({0, 0, keys.back(), "value"});
  }
  std::vector<Node*> parts = node.split(4096);
  ASSERT_GT(parts.size(), 100u);
  size_t next = 0, room = 0;
  for (Node* p : parts) {
    EXPECT_LE(p->size(), 4096u);
    for (const auto& in : p->inodes) EXPECT_EQ(in.key, keys[next++]);
    room += p->inodes.capacity();
  }
  EXPECT_EQ(next, n);
  // The node itself and one copy of each element; not the rest once per page.
  EXPECT_LE(room, 3 * n);
  ASSERT_FALSE((*tx)->Rollback());
}

}  // namespace
}  // namespace ostrel::lodestack
