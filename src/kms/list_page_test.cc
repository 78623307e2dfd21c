/*
 * Checks the page cutting of listPage against a fake stream of stored names, without a database.
 * FakeStream replays a list of Stored entries through one reused Entry and counts how many it
 * hands over, convert turns entries into items or hides them, and costOf predicts what an item
 * takes from the budget. The page tests compare names, the continue-at name and the number of
 * entries read. The error tests check that a failure leaves no page at all. The stored lists must
 * be in name order, since the stream does not sort them.
 */
#include "kms/list_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/db/entry.h"
#include "internal/protobuf/db.pb.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

using Entry = internal::db::Entry<pellmor::kms::Enclave>;
using Item = ::varrok::kms::EnclaveStatusResponse;

// One entry of the fake database. The defaults give an intact entry with an empty CreatedBy, so
// most cases need only a name.
struct Stored {
  std::string name;
  size_t size = 0;      // bytes of CreatedBy
  bool broken = false;  // the entry fails to decrypt
};

// Stands in for a database listing: the entries from the first name at or
// after start, handed over in one reused Entry.
struct FakeStream {
  std::vector<Stored> all;
  std::string start;
  // Counts the entries handed to the visitor, including a broken one but not those before start.
  // It is mutable because listPage takes the stream as const.
  mutable int visited = 0;

  // Follows the stream contract of listPage: one call per entry, and a null entry with an error at
  // most once, as the last call.
  template <class Visit>
  void operator()(Visit&& visit) const {
    Entry e;
    for (const Stored& s : all) {
      if (s.name < start) continue;
      ++visited;
      if (s.broken) {
        visit(static_cast<Entry*>(nullptr), base::Error::New("db: failed to decrypt " + s.name));
        return;
      }
      // Overwrites the entry of the previous round, so an item that only referred to it would show
      // the wrong name or size later.
      e.Key = s.name;
      e.Value.set_createdby(std::string(s.size, 'x'));
      if (!visit(&e, base::Error{})) return;
    }
  }
};

// Intact entries with no CreatedBy bytes, for the cases where only names and their order matter.
std::vector<Stored> named(const std::vector<std::string>& names) {
  std::vector<Stored> out;
  for (const std::string& n : names) out.push_back({n});
  return out;
}

// Zero-padding to five digits makes the string order equal the numeric order: k00999 comes before
// k01000, which unpadded numbers would not guarantee.
std::vector<Stored> numbered(int n) {
  std::vector<Stored> out;
  for (int i = 0; i < n; ++i) out.push_back({fmt::format("k{:05}", i)});
  return out;
}

// Names beginning with "hidden" are skipped, as a User's policy hides them.
std::optional<Item> convert(const Entry& e) {
  if (e.Key.starts_with("hidden")) return std::nullopt;
  Item it;
  it.set_name(e.Key);
  it.set_createdby(e.Value.createdby());
  return it;
}

// Builds the item with the same fields as convert, so the result is what listPage charges for an
// entry with this name and size.
size_t costOf(const std::string& name, size_t size) {
  Item it;
  it.set_name(name);
  it.set_createdby(std::string(size, 'x'));
  return listItemCost(it.ByteSizeLong());
}

// The length varint grows at 128 and at 16384. So 127 costs 127 + 1 + 1 = 129, 128 costs 128 + 2 +
// 1 = 131, and 16384 costs 16384 + 3 + 1 = 16388.
TEST(ListItemCost, VarintSizes) {
  EXPECT_EQ(listItemCost(0), 2u);
  EXPECT_EQ(listItemCost(127), 129u);
  EXPECT_EQ(listItemCost(128), 131u);
  EXPECT_EQ(listItemCost(16383), 16386u);
  EXPECT_EQ(listItemCost(16384), 16388u);
  // Cross-checked with the encoder: a repeated field of items costs exactly
  // the sum of their costs.
  ::varrok::kms::ListEnclavesResponse resp;
  size_t sum = 0;
  // These sizes give items whose length takes one, two and three bytes, so each varint width up to
  // three is compared with the encoder.
  for (size_t n : {0, 5, 200, 20000}) {
    Item& it = *resp.add_enclaves();
    it.set_createdby(std::string(n, 'y'));
    sum += listItemCost(it.ByteSizeLong());
  }
  EXPECT_EQ(resp.ByteSizeLong(), sum);
}

TEST(ListPage, Pages) {
  // One field of this size already exceeds the budget, so such an item can only appear as the
  // first of its page.
  const size_t big = kListByteBudget + 10;
  // Two CreatedBy values of this size add up to the whole budget, and the names, tags and lengths
  // push the pair over it. A sum of raw sizes would wrongly admit both.
  const size_t half = kListByteBudget / 2;
  // b, c and d fill the budget exactly with c of exact bytes.
  const size_t sizeB = 1000;
  // The first guess ignores what c's own name, tags and lengths take, so it is too large; the loop
  // then lowers it until the three costs fit.
  size_t exact = kListByteBudget - costOf("b", sizeB) - costOf("d", 0);
  while (costOf("b", sizeB) + costOf("c", exact) + costOf("d", 0) > kListByteBudget) --exact;
  ASSERT_EQ(costOf("b", sizeB) + costOf("c", exact) + costOf("d", 0), kListByteBudget);
  // One more byte must cost exactly one more, with no length varint growing, or the case one byte
  // over the budget would test a larger step.
  ASSERT_EQ(costOf("c", exact + 1), costOf("c", exact) + 1);

  struct Case {
    std::string name;
    std::vector<Stored> stored;
    sdk::kms::ListRequest req;
    std::vector<std::string> want;  // empty with wantFirst/wantCount for big pages
    std::string continueAt;
    // At -1 the names are compared with want; otherwise the count, the order and the first name
    // are checked.
    int wantCount = -1;
    // Upper bound on entries read, or -1 for no check. A limit of 3 may read 4: three items and
    // the one that becomes the continue-at name.
    int maxVisited = -1;
  };
  // The prefix case may read three names: aa lies before the start, ab1 and ab2 match, and ac ends
  // the listing. With continue-at aa the first name read already lacks the prefix, so the page is
  // empty after one read.
  const std::vector<Case> cases = {
      {"limit 0 is 1000", numbered(1200), {}, {}, "k01000", 1000, 1001},
      {"limit 5000 is 1000", numbered(1200), {.Limit = 5000}, {}, "k01000", 1000, 1001},
      {"limit 1000", numbered(1000), {.Limit = 1000}, {}, "", 1000},
      {"limit 3 of 10", numbered(10), {.Limit = 3}, {"k00000", "k00001", "k00002"}, "k00003",
       -1, 4},
      {"exactly the limit", numbered(3), {.Limit = 3}, {"k00000", "k00001", "k00002"}, ""},
      {"empty", {}, {}, {}, ""},
      {"prefix stops the stream",
       named({"aa", "ab1", "ab2", "ac", "ad"}),
       {.Prefix = "ab"},
       {"ab1", "ab2"},
       "",
       -1,
       3},
      {"continue-at is returned first",
       named({"aa", "ab1", "ab2", "ab3", "ac"}),
       {.Prefix = "ab", .ContinueAt = "ab2"},
       {"ab2", "ab3"},
       ""},
      {"continue-at before the prefix", named({"aa", "ab1", "ab2"}),
       {.Prefix = "ab", .ContinueAt = "aa"}, {}, "", -1, 1},
      {"skipped names count nowhere",
       named({"a", "hidden1", "b", "hidden2", "c"}),
       {.Limit = 2},
       {"a", "b"},
       "c"},
      {"a skipped name is never the continue-at name", named({"a", "b", "hidden1", "hidden2"}),
       {.Limit = 2}, {"a", "b"}, ""},
      {"a single large item alone",
       {{"a", big}, {"b", 0}, {"c", 0}},
       {},
       {"a"},
       "b"},
      {"a large item after another", {{"a", 0}, {"b", big}}, {}, {"a"}, "b"},
      {"the budget by encoded size", {{"a", half}, {"b", half}, {"c", 0}}, {}, {"a"}, "b"},
      {"the budget filled exactly", {{"b", sizeB}, {"c", exact}, {"d", 0}, {"e", 0}}, {},
       {"b", "c", "d"}, "e"},
      {"one byte over the budget", {{"b", sizeB}, {"c", exact + 1}, {"d", 0}}, {}, {"b", "c"},
       "d"},
  };
  for (const Case& c : cases) {
    // The stream begins at listStart of the request, because listPage itself does not skip names
    // that come before the starting point.
    FakeStream s{c.stored, std::string(listStart(c.req))};
    auto page = listPage<Item>(base::Context::Background(), s, c.req, kListByteBudget, convert);
    ASSERT_TRUE(page) << c.name << ": " << page.error().Message();
    std::vector<std::string> got;
    for (const Item& it : page->Items) got.push_back(it.name());
    if (c.wantCount >= 0) {
      EXPECT_EQ(got.size(), static_cast<size_t>(c.wantCount)) << c.name;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
      if (!got.empty()) {
        EXPECT_EQ(got.front(), c.stored.front().name) << c.name;
      }
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(page->ContinueAt, c.continueAt) << c.name;
    if (c.maxVisited >= 0) {
      EXPECT_LE(s.visited, c.maxVisited) << c.name << ": read lazily";
    }
    // The items are copies: the reused entry did not change them.
    for (const Item& it : page->Items) {
      auto st = std::find_if(c.stored.begin(), c.stored.end(),
                             [&](const Stored& x) { return x.name == it.name(); });
      ASSERT_NE(st, c.stored.end()) << c.name;
      EXPECT_EQ(it.createdby().size(), st->size) << c.name << " " << it.name();
    }
  }
}

// In the first case a and b are already collected when c fails, and the result must still be the
// error alone.
TEST(ListPage, ErrorsGiveNoPage) {
  struct Case {
    std::string name;
    std::vector<Stored> stored;
    bool cancel;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"stream error after items", {{"a"}, {"b"}, {"c", 0, true}, {"d"}}, false,
       "db: failed to decrypt c"},
      {"stream error first", {{"a", 0, true}}, false, "db: failed to decrypt a"},
      {"cancelled context", {{"a"}, {"b"}}, true, "context canceled"},
  };
  for (const Case& c : cases) {
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    // Cancelled before the listing begins, so the context check stops it at the first entry,
    // before anything is converted.
    if (c.cancel) ctx.Cancel();
    FakeStream s{c.stored, ""};
    auto page = listPage<Item>(ctx, s, {}, kListByteBudget, convert);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::kms
