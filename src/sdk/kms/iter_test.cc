// Iter over a listing served page by page by a scripted list operation.
#include "sdk/kms/iter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/kms/key_responses.h"

namespace ostrel::sdk::kms {
namespace {

// Plays the server side of a listing: call number n answers with pages[n-1], and seen keeps the
// requests for later checks.
struct Script {
  // Pages handed out in order; a page with ContinueAt "fail" is an error.
  std::vector<Page<KeyStatusResponse>> pages;
  std::vector<ListRequest> seen{};

  // The returned function holds this Script by pointer, so the Script must outlive the Iter and
  // stay where it is.
  Iter<KeyStatusResponse>::NextFunc fn() {
    return [this](const base::Context&,
                  const ListRequest& req) -> base::Result<Page<KeyStatusResponse>> {
      // Recorded before any outcome is decided, so failed calls count too; after the first call
      // the size is 1 and pages[0] is served.
      seen.push_back(req);
      // One request too many gives an error other than ErrEOF, so the tests that expect ErrEOF
      // notice it.
      if (seen.size() > pages.size()) return base::Fail(base::Error::New("no more pages scripted"));
      const Page<KeyStatusResponse>& p = pages[seen.size() - 1];
      if (p.ContinueAt == "fail") return base::Fail(base::Error::New("listing failed"));
      return p;
    };
  }
};

// An empty next marks the page as the last one of its listing.
Page<KeyStatusResponse> page(std::vector<std::string> names, std::string next) {
  Page<KeyStatusResponse> p;
  for (auto& n : names) p.Items.push_back(KeyStatusResponse{.Name = n});
  p.ContinueAt = std::move(next);
  return p;
}

// The names until the first error, and that error.
std::pair<std::vector<std::string>, base::Error> drain(Iter<KeyStatusResponse>& it,
                                                       base::Result<KeyStatusResponse> first) {
  std::vector<std::string> names;
  // The caller fetches the first result itself, so a test can begin with either Next or SeekTo.
  base::Result<KeyStatusResponse> r = std::move(first);
  while (r) {
    names.push_back(r->Name);
    r = it.Next(base::Context::Background());
  }
  return {names, r.error()};
}

// Two items per page: "a" and "b" come from the first request, and the next call asks with
// ContinueAt "b". The third page has no continuation, so the end is already noted while "e" is
// still handed out.
TEST(IterTest, WalksPagesUntilOneHasNoContinuation) {
  Script s{.pages = {page({"a", "b"}, "b"), page({"c", "d"}, "d"), page({"e"}, "")}};
  Iter<KeyStatusResponse> it(s.fn());
  const ListRequest start{.Enclave = "shop", .Prefix = "k", .ContinueAt = "", .Limit = 2};
  auto [names, err] = drain(it, it.SeekTo(base::Context::Background(), start));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(base::Is(err, ErrEOF())) << err.Message();
  ASSERT_EQ(s.seen.size(), 3u);  // no fourth request after the last page
  std::vector<std::string> from;
  for (const ListRequest& r : s.seen) {
    EXPECT_EQ(r.Enclave, "shop");
    EXPECT_EQ(r.Prefix, "k");
    EXPECT_EQ(r.Limit, 2);
    from.push_back(r.ContinueAt);
  }
  EXPECT_EQ(from, (std::vector<std::string>{"", "b", "d"}));
  // The end repeats without a request.
  EXPECT_TRUE(base::Is(it.Next(base::Context::Background()).error(), ErrEOF()));
  EXPECT_EQ(s.seen.size(), 3u);
}

// The second page names "z" but has no items, so Iter stops after two requests and "z" is never
// asked for.
TEST(IterTest, AnEmptyPageEndsTheListingEvenWithAContinuation) {
  Script s{.pages = {page({"a"}, "a"), page({}, "z")}};
  Iter<KeyStatusResponse> it(s.fn());
  auto [names, err] = drain(it, it.Next(base::Context::Background()));
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(base::Is(err, ErrEOF()));
  EXPECT_EQ(s.seen.size(), 2u);
}

// The items of the good page come out before the failure. The third page must stay unserved:
// unlike ErrEOF, this error also blocks SeekTo.
TEST(IterTest, KeepsItsFirstError) {
  Script s{.pages = {page({"a", "b"}, "b"), page({}, "fail"), page({"c"}, "")}};
  Iter<KeyStatusResponse> it(s.fn());
  auto [names, err] = drain(it, it.Next(base::Context::Background()));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(err.Message(), "listing failed");
  EXPECT_EQ(it.Next(base::Context::Background()).error().Message(), "listing failed");
  EXPECT_EQ(it.SeekTo(base::Context::Background(), ListRequest{}).error().Message(),
            "listing failed");
  EXPECT_EQ(s.seen.size(), 2u);  // neither asked again
}

// ErrEOF is the one error SeekTo clears. The same Iter then sends a second request, which must
// carry the new "w" and not the old position.
TEST(IterTest, SeekToStartsAgainAfterTheEnd) {
  Script s{.pages = {page({"a"}, ""), page({"x", "y"}, "")}};
  Iter<KeyStatusResponse> it(s.fn());
  auto [first, end] = drain(it, it.Next(base::Context::Background()));
  EXPECT_EQ(first, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(base::Is(end, ErrEOF()));
  auto [second, end2] =
      drain(it, it.SeekTo(base::Context::Background(), ListRequest{.ContinueAt = "w"}));
  EXPECT_EQ(second, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(base::Is(end2, ErrEOF()));
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].ContinueAt, "w");
}

}  // namespace
}  // namespace ostrel::sdk::kms
