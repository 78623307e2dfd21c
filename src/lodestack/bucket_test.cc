/*
 * Runs buckets, cursors and node splitting against real database files in a temporary directory.
 * Each test gets a fresh database from its fixture, changes it in write transactions, and reads
 * the result back through later transactions, CheckPages, or TestPeer for the meta and freelist.
 * BucketTest uses small pages, so that a few hundred short keys already make a tree. NodeTest
 * opens its own file with 4096-byte pages and builds leaves by hand, to check split, put and del
 * by exact sizes. Broken invariants abort the process and are checked with death tests.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "lodestack/node.h"
#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = SmallPages();
    auto d = DB::Open(dir_.File("db"), 0640, &o);
    ASSERT_TRUE(d) << d.error().Message();
    db_ = std::move(*d);
  }
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not fit
  // a function that returns one.
  std::unique_ptr<Tx> Begin(bool writable) {
    auto t = db_->Begin(writable);
    EXPECT_TRUE(t);
    return std::move(*t);
  }
  Bucket* Make(Tx& tx, std::string_view name) {
    auto b = tx.CreateBucketIfNotExists(name);
    EXPECT_TRUE(b);
    return *b;
  }

  TempDir dir_;
  // Declared after dir_ and so destroyed before it, while the directory object still exists.
  std::unique_ptr<DB> db_;
};

// A view of n bytes that must never be read: the size checks come first.
std::string_view Huge(size_t n) {
  static const char byte = 0;
  return std::string_view(&byte, n);
}

// base::Error is true when it holds a failure, while a Result is true when it holds a value.
// EXPECT_FALSE on Put and ASSERT_TRUE on CreateBucket therefore both mean success.
TEST_F(BucketTest, PutChecksInOrder) {
  auto tx = Begin(true);
  Bucket* b = Make(*tx, "b");
  // The limit itself is allowed: 32768 bytes pass and 32769 fail.
  EXPECT_FALSE(b->Put(std::string(MaxKeySize, 'k'), "v"));
  EXPECT_TRUE(base::Is(b->Put(std::string(MaxKeySize + 1, 'k'), "v"), ErrKeyTooLarge()));
  // Both arguments are bad here, which shows that the key is judged before the value.
  EXPECT_TRUE(base::Is(b->Put("", Huge(MaxValueSize + 1)), ErrKeyRequired()));
  EXPECT_TRUE(base::Is(b->Put("k", Huge(MaxValueSize + 1)), ErrValueTooLarge()));
  // Two below 2^31.
  EXPECT_EQ(MaxValueSize, 2147483646u);
  ASSERT_TRUE(b->CreateBucket("nested"));
  EXPECT_TRUE(base::Is(b->Put("nested", "v"), ErrIncompatibleValue()));
  EXPECT_EQ(b->Get("nested"), std::nullopt);
  EXPECT_TRUE(base::Is(b->Delete("nested"), ErrIncompatibleValue()));
  EXPECT_FALSE(b->Delete("missing"));
  auto e = b->CreateBucket("");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrBucketNameRequired()));
  ASSERT_FALSE(b->Put("plain", "v"));
  e = b->CreateBucket("plain");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrIncompatibleValue()));
  e = b->CreateBucketIfNotExists("plain");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrIncompatibleValue()));
  e = b->CreateBucket("nested");
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), ErrBucketExists()));
  auto same = b->CreateBucketIfNotExists("nested");
  ASSERT_TRUE(same);
  // The same pointer, not just an equal bucket: a write transaction opens each child once.
  EXPECT_EQ(*same, b->NestedBucket("nested"));
  EXPECT_TRUE(base::Is(b->DeleteBucket("missing"), ErrBucketNotFound()));
  EXPECT_TRUE(base::Is(b->DeleteBucket("plain"), ErrIncompatibleValue()));
  EXPECT_EQ(b->NestedBucket("plain"), nullptr);

  // The caller's buffers may change at once: Put copied them.
  std::string key = "reused", value = "first";
  ASSERT_FALSE(b->Put(key, value));
  key[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(b->Get("reused"), "first");
  ASSERT_FALSE(tx->Commit());

  // A cursor gives the nested bucket's name with no value.
  auto r = Begin(false);
  Cursor c = r->Bucket("b")->Cursor();
  Item it = c.Seek("nested");
  ASSERT_TRUE(it);
  EXPECT_EQ(*it.key, "nested");
  EXPECT_FALSE(it.value.has_value());
  EXPECT_EQ(r->Bucket("b")->Get("reused"), "first");
}

// Covers the two refusals in turn: a live reader is not writable, and after the rollback the same
// calls report closed.
TEST_F(BucketTest, ReadOnlyAndClosedTransactions) {
  {
    auto tx = Begin(true);
    Make(*tx, "b");
    ASSERT_FALSE(tx->Commit());
  }
  auto r = Begin(false);
  Bucket* b = r->Bucket("b");
  ASSERT_NE(b, nullptr);
  // Read-only is reported before any check of the key.
  EXPECT_TRUE(base::Is(b->Put("", Huge(MaxValueSize + 1)), ErrTxNotWritable()));
  EXPECT_TRUE(base::Is(b->Delete(""), ErrTxNotWritable()));
  EXPECT_TRUE(base::Is(b->CreateBucket("").error(), ErrTxNotWritable()));
  EXPECT_TRUE(base::Is(b->CreateBucketIfNotExists("x").error(), ErrTxNotWritable()));
  EXPECT_TRUE(base::Is(b->DeleteBucket("x"), ErrTxNotWritable()));
  EXPECT_TRUE(base::Is(r->CreateBucketIfNotExists("x").error(), ErrTxNotWritable()));
  Cursor c = b->Cursor();
  EXPECT_TRUE(base::Is(c.Delete(), ErrTxNotWritable()));
  // The Tx object outlives its transaction here, so b and c may still be called; both must answer
  // with an error.
  ASSERT_FALSE(r->Rollback());
  EXPECT_TRUE(base::Is(b->Put("k", "v"), ErrTxClosed()));
  EXPECT_TRUE(base::Is(b->Delete("k"), ErrTxClosed()));
  EXPECT_TRUE(base::Is(b->CreateBucket("x").error(), ErrTxClosed()));
  EXPECT_TRUE(base::Is(b->DeleteBucket("x"), ErrTxClosed()));
  EXPECT_TRUE(
      base::Is(b->ForEachBucket([](std::string_view) { return base::Error(); }), ErrTxClosed()));
  EXPECT_TRUE(base::Is(c.Delete(), ErrTxClosed()));
  EXPECT_TRUE(base::Is(r->CreateBucketIfNotExists("x").error(), ErrTxClosed()));
}

TEST_F(BucketTest, CursorOnClosedTransactionIsFatal) {
  // This style runs the binary anew for each death test instead of relying on fork alone, which
  // matters if the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = Begin(false);
  Bucket* root = r->root();
  Cursor c = root->Cursor();
  ASSERT_FALSE(r->Rollback());
  // The statement dies in a child process, so the parent carries on with the same cursor.
  EXPECT_DEATH(c.First(), "assertion failed: tx closed");
  EXPECT_DEATH(c.Next(), "assertion failed: tx closed");
  EXPECT_DEATH(c.Seek("a"), "assertion failed: tx closed");
  EXPECT_DEATH(root->Get("a"), "assertion failed: tx closed");
}

// Created as x, a, m but visited in key order: a, then m, whose error ends the walk before x. The
// caller must get that very error back, unwrapped.
TEST_F(BucketTest, ForEachBucketStopsAtTheFirstError) {
  auto tx = Begin(true);
  Bucket* b = Make(*tx, "b");
  for (const char* n : {"x", "a", "m"}) ASSERT_TRUE(b->CreateBucket(n));
  ASSERT_FALSE(b->Put("plain", "v"));
  std::vector<std::string> seen;
  base::Error stop = base::Error::New("stop");
  base::Error err = b->ForEachBucket([&](std::string_view name) {
    seen.emplace_back(name);
    return seen.size() == 2 ? stop : base::Error();
  });
  EXPECT_TRUE(err.SameAs(stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "m"}));
}

// Starts from all ones, so a View that fails cannot pass for root 0, which means inline. It reads
// in a new transaction and so sees the last committed header.
Pgid RootOf(DB& db, std::string_view outer, std::string_view inner) {
  Pgid root = ~Pgid{0};
  EXPECT_FALSE(db.View([&](Tx& tx) {
    root = tx.Bucket(outer)->NestedBucket(inner)->header().root;
    return base::Error();
  }));
  return root;
}

// Follows one bucket through each change of form: inline, own page, inline again, and own page
// once more because of a nested bucket. The root id tells which form was committed.
TEST_F(BucketTest, InlineBucketsComeAndGo) {
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* n = *Make(tx, "b")->CreateBucket("n");
    // The element takes 16 + 2 + 5 = 23 bytes, far below the limit of 256; k2 later adds 16 + 2 +
    // 1 = 19.
    return n->Put("k1", "small");
  }));
  EXPECT_EQ(RootOf(*db_, "b", "n"), 0u);
  ASSERT_FALSE(
      db_->Update([&](Tx& tx) { return tx.Bucket("b")->NestedBucket("n")->Put("k2", "v"); }));
  EXPECT_EQ(RootOf(*db_, "b", "n"), 0u);
  // Past a quarter page (256 bytes here) it gets a page of its own.
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    // This element alone takes 16 + 3 + 300 = 319 bytes, over the limit.
    return tx.Bucket("b")->NestedBucket("n")->Put("big", std::string(300, 'x'));
  }));
  Pgid root = RootOf(*db_, "b", "n");
  EXPECT_NE(root, 0u);
  EXPECT_TRUE(CheckPages(*db_));
  // Shrunk back: inline again, and its page is given up.
  ASSERT_FALSE(
      db_->Update([&](Tx& tx) { return tx.Bucket("b")->NestedBucket("n")->Delete("big"); }));
  EXPECT_EQ(RootOf(*db_, "b", "n"), 0u);
  EXPECT_TRUE(CheckPages(*db_));
  // root was noted while the bucket had its own page, so this ties the freed page to the move back
  // inline.
  EXPECT_TRUE(TestPeer::freelist(*db_)->Freed(root));
  // A nested bucket of its own also ends inlining.
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    // The size would still allow inlining; the nested element alone rules it out. inner itself is
    // small and stays inline in n's leaf.
    auto inner = tx.Bucket("b")->NestedBucket("n")->CreateBucket("inner");
    if (!inner) return inner.error();
    return (*inner)->Put("x", "y");
  }));
  EXPECT_NE(RootOf(*db_, "b", "n"), 0u);
  EXPECT_FALSE(db_->View([&](Tx& tx) {
    auto v = tx.Bucket("b")->NestedBucket("n")->NestedBucket("inner")->Get("x");
    EXPECT_EQ(v, "y");
    // k1 was written while the bucket was inline and must survive all the moves since.
    EXPECT_EQ(tx.Bucket("b")->NestedBucket("n")->Get("k1"), "small");
    return base::Error();
  }));
  EXPECT_TRUE(CheckPages(*db_));
}

TEST_F(BucketTest, DeleteBucketRemovesEverythingBelow) {
  // Nested buckets large enough to own pages, two levels deep.
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* c = *Make(tx, "top")->CreateBucket("c");
    for (const char* name : {"x", "y", "z"}) {
      Bucket* n = *c->CreateBucket(name);
      // Elements take about 118 bytes, so a 1 KiB leaf holds at most 8 and 30 of them need four
      // leaves or more.
      for (int i = 0; i < 30; i++) n->Put(fmt::format("k{}", i), std::string(100, 'v'));
      Bucket* deeper = *n->CreateBucket("deeper");
      for (int i = 0; i < 30; i++) deeper->Put(fmt::format("d{}", i), std::string(100, 'w'));
    }
    return base::Error();
  }));
  EXPECT_TRUE(CheckPages(*db_));
  size_t freeBefore = TestPeer::freelist(*db_)->Count();
  // Touch the bucket first so that its leaf lives as a node while the nested
  // buckets are deleted.
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* top = tx.Bucket("top");
    top->NestedBucket("c")->Put("touch", "1");
    return top->DeleteBucket("c");
  }));
  EXPECT_TRUE(CheckPages(*db_));
  // Six large buckets with at least four leaves each make 24 pages even without branches, so more
  // than 20 must come free.
  EXPECT_GT(TestPeer::freelist(*db_)->Count(), freeBefore + 20);
  EXPECT_FALSE(db_->View([&](Tx& tx) {
    EXPECT_EQ(tx.Bucket("top")->NestedBucket("c"), nullptr);
    return base::Error();
  }));
}

// Walks the ends of a bucket, first empty and then with several leaves, and later across leaves
// emptied in the same transaction.
TEST_F(BucketTest, CursorEdges) {
  auto tx = Begin(true);
  Bucket* b = Make(*tx, "b");
  Cursor empty = b->Cursor();
  EXPECT_FALSE(empty.First());
  EXPECT_FALSE(empty.Last());
  EXPECT_FALSE(empty.Seek("a"));
  // Enough keys for several leaves of 1 KiB.
  for (int i = 0; i < 200; i++) ASSERT_FALSE(b->Put(fmt::format("k{:03}", i * 2), "value"));
  ASSERT_FALSE(tx->Commit());

  auto w = Begin(true);
  b = w->Bucket("b");
  Cursor c = b->Cursor();
  EXPECT_FALSE(c.Seek("z"));
  // "k0511" sorts after k050 and before k052, so seek gives the next key present.
  EXPECT_EQ(*c.Seek("k0511").key, "k052");
  EXPECT_EQ(*c.Seek("k052").key, "k052");
  EXPECT_EQ(*c.Seek("").key, "k000");
  EXPECT_EQ(*c.Last().key, "k398");
  EXPECT_FALSE(c.Next());
  EXPECT_FALSE(c.Next());
  // Next at the end leaves the cursor on k398, however often it is called, so Prev gives the key
  // before it.
  EXPECT_EQ(*c.Prev().key, "k396");
  EXPECT_EQ(*c.First().key, "k000");
  EXPECT_FALSE(c.Prev());
  // Seek past the last key, then step back.
  EXPECT_FALSE(c.Seek("k999"));
  // A seek past the end differs from that: the cursor stands after the last key, and one step back
  // gives k398 itself.
  EXPECT_EQ(*c.Prev().key, "k398");

  // Empty a stretch of leaves in the middle; the walk skips them before the commit.
  for (int i = 50; i < 150; i++) ASSERT_FALSE(b->Delete(fmt::format("k{:03}", i * 2)));
  std::vector<std::string> keys;
  for (Item it = c.First(); it; it = c.Next()) keys.emplace_back(*it.key);
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys[49], "k098");
  EXPECT_EQ(keys[50], "k300");
  std::vector<std::string> back;
  for (Item it = c.Last(); it; it = c.Prev()) back.emplace_back(*it.key);
  EXPECT_EQ(back.size(), 100u);
  EXPECT_EQ(back[49], "k300");
  EXPECT_EQ(back[50], "k098");
  // The seek lands in the emptied stretch and has to move on to the next leaf that holds a key.
  EXPECT_EQ(*c.Seek("k100").key, "k300");
  // Deleting through the cursor.
  c.Seek("k300");
  ASSERT_FALSE(c.Delete());
  EXPECT_EQ(b->Get("k300"), std::nullopt);
  ASSERT_FALSE(w->Commit());
  EXPECT_TRUE(CheckPages(*db_));
}

// Loads a tree, empties it down to two keys and loads it again, to see that pages are merged,
// freed and used again.
TEST_F(BucketTest, TreeShrinksBackToOneLeaf) {
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* b = Make(tx, "b");
    // Each element takes 16 + 7 + 30 = 53 bytes. A leaf filled to half of 1024 takes 9, as 16 + 9
    // * 53 = 493 and a tenth would pass 512. That gives about 44 leaves, hence the bound of 40
    // below.
    for (int i = 0; i < 400; i++) b->Put(fmt::format("key{:04}", i), std::string(30, 'v'));
    return base::Error();
  }));
  // Pages of the bucket's tree: its root and everything below.
  auto treePages = [&] {
    size_t n = 0;
    EXPECT_FALSE(db_->View([&](Tx& tx) {
      // A new Checker per call, so its reachable set holds this bucket's pages and nothing from an
      // earlier count.
      Checker ck(tx);
      ck.recursivelyCheckBucket(tx.Bucket("b"));
      n = ck.reachable().size();
      return base::Error();
    }));
    return n;
  };
  EXPECT_GT(treePages(), 40u);
  Meta grown = TestPeer::meta(*db_);
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    // Keeps key0000 and key0001, which fit one leaf with room to spare.
    for (int i = 2; i < 400; i++) b->Delete(fmt::format("key{:04}", i));
    return base::Error();
  }));
  // Merged down; the root collapses one level per commit, so a branch may remain.
  EXPECT_LE(treePages(), 3u);
  EXPECT_TRUE(CheckPages(*db_));
  // The freed pages are reused: loading it again does not grow the file.
  ASSERT_FALSE(db_->Update([&](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 400; i++) b->Put(fmt::format("key{:04}", i), std::string(30, 'v'));
    return base::Error();
  }));
  // Compares high water marks: pages taken from the freelist do not raise it, while growing the
  // file would. Four pages of slack are allowed.
  EXPECT_LE(TestPeer::meta(*db_).pgid, grown.pgid + 4);
  EXPECT_TRUE(CheckPages(*db_));
}

// Splitting works on a node of a live write transaction.
class NodeTest : public BucketTest {
 protected:
  // Replaces the base SetUp without calling it, so just this one database is opened. The write
  // transaction stays open for the whole test because nodes reach their settings through its root
  // bucket.
  void SetUp() override {
    Options o;
    o.PageSize = 4096;
    auto d = DB::Open(dir_.File("db4k"), 0640, &o);
    ASSERT_TRUE(d);
    db_ = std::move(*d);
    tx_ = Begin(true);
  }
  // The transaction ends without a commit, so the handmade nodes are not written to the file.
  void TearDown() override { tx_.reset(); }
  // A leaf of n elements whose element header, key and value add up to each bytes.
  Node* Leaf(size_t n, size_t each) {
    nodes_.push_back(std::make_unique<Node>());
    Node* node = nodes_.back().get();
    node->bucket = tx_->root();
    node->isLeaf = true;
    for (size_t i = 0; i < n; i++) {
      keys_.push_back(fmt::format("k{:04}", i));
      // With each = 40 and a 5-byte key the value gets 40 - 16 - 5 = 19 bytes. each must be at
      // least 21, or the unsigned subtraction wraps.
      values_.push_back(std::string(each - 16 - keys_.back().size(), 'v'));
    }
    for (size_t i = 0; i < n; i++) {
      // Takes the last n strings, as the deques also hold those of earlier leaves: for 5 elements
      // after a leaf of 4, the index starts at 9 - 5 = 4.
      node->inodes.push_back({0, 0, keys_[keys_.size() - n + i], values_[values_.size() - n + i]});
    }
    return node;
  }
  static std::vector<size_t> Parts(const std::vector<Node*>& nodes) {
    std::vector<size_t> out;
    for (Node* n : nodes) out.push_back(n->inodes.size());
    return out;
  }

  std::unique_ptr<Tx> tx_;
  std::vector<std::unique_ptr<Node>> nodes_;
  // Nodes keep views of these strings. A deque leaves its elements in place when it grows at the
  // end; a vector would move them, and the view of a short key held inside its string object would
  // dangle.
  std::deque<std::string> keys_, values_;
};

TEST_F(NodeTest, Split) {
  // Far larger than a page, yet kept whole: four elements are too few to split.
  EXPECT_EQ(Parts(Leaf(4, 3000)->split(4096)), (std::vector<size_t>{4}));
  // 16 + 5 * 500 = 2516 bytes fit a page.
  EXPECT_EQ(Parts(Leaf(5, 500)->split(4096)), (std::vector<size_t>{5}));
  // At half fill the threshold is 2048. Four elements make 16 + 4 * 500 = 2016 and a fifth would
  // pass it; the other six make 3016 bytes, which fit a page, so splitting stops.
  EXPECT_EQ(Parts(Leaf(10, 500)->split(4096)), (std::vector<size_t>{4, 6}));
  // Two elements make 2016 bytes, so parts of two are cut off until the last four, at 4016 bytes,
  // fit a page.
  EXPECT_EQ(Parts(Leaf(10, 1000)->split(4096)), (std::vector<size_t>{2, 2, 2, 4}));
  // A node of exactly one page is split too.
  Node* exact = Leaf(8, 510);
  // 16 bytes of page header and 8 * 510 of elements.
  EXPECT_EQ(exact->size(), 4096u);
  EXPECT_EQ(Parts(exact->split(4096)).size(), 2u);
  // Fill percent outside [0.1, 1] is clamped when splitting.
  Node* low = Leaf(100, 50);
  low->bucket->FillPercent = 0.05;
  // Seven elements make 16 + 7 * 50 = 366 bytes and an eighth would give 416. With a threshold of
  // 204 only three would fit.
  EXPECT_EQ(low->split(4096)[0]->inodes.size(), 7u);  // threshold 409, not 204
  Node* high = Leaf(200, 50);
  high->bucket->FillPercent = 2.0;
  // 16 + 81 * 50 = 4066 bytes, and one more element would give 4116.
  EXPECT_EQ(high->split(4096)[0]->inodes.size(), 81u);  // threshold 4096, not 8192
  high->bucket->FillPercent = 0.5;
}

TEST_F(NodeTest, PutAndDel) {
  Node* n = Leaf(3, 40);
  // Named variables rather than temporaries, because the node keeps views of the keys it is given.
  std::string a = "k0001", b = "k0001x", c = "k0000a", nk = "new";
  n->put(a, a, "v1", 0, 0);  // replaces
  EXPECT_EQ(n->inodes.size(), 3u);
  EXPECT_EQ(n->inodes[1].value, "v1");
  n->put(b, b, "v2", 0, 0);  // inserts in order
  EXPECT_EQ(n->inodes.size(), 4u);
  EXPECT_EQ(n->inodes[2].key, "k0001x");
  // k0000a would sort between k0000 and k0001, so the new key lands at index 1 whatever its own
  // order.
  n->put(c, nk, "v3", 0, 0);  // missing old key: the new key goes where the old one would be
  EXPECT_EQ(n->inodes[1].key, "new");
  EXPECT_FALSE(n->unbalanced);
  n->del("absent");
  EXPECT_FALSE(n->unbalanced);
  n->del("k0000");
  // Only a delete that removes something sets the flag; the puts and the absent key above left it
  // alone.
  EXPECT_TRUE(n->unbalanced);
  // Three at first, two inserted, one removed.
  EXPECT_EQ(n->inodes.size(), 4u);
}

TEST_F(NodeTest, PutInvariants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Node* n = Leaf(1, 40);
  EXPECT_DEATH(n->put("", "k", "v", 0, 0), "put: zero-length old key");
  EXPECT_DEATH(n->put("k", "", "v", 0, 0), "put: zero-length new key");
  // The mark is 4 in this new database, so ids 0 to 3 are below it and 99 must be refused. The
  // backslashes are there because the expected text is a regular expression.
  EXPECT_DEATH(n->put("k", "k", "", 99, 0), "pgId \\(99\\) above high water mark \\(4\\)");
  EXPECT_DEATH(n->childAt(0), "invalid childAt\\(0\\) on a leaf node");
}

}  // namespace
}  // namespace ostrel::lodestack
