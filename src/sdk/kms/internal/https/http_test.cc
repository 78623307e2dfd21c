/*
 * Pins down the text handling of URLs, paths and headers with literal inputs and exact outputs.
 * The URL tests mostly parse a string, transform it and compare the printed form, so parsing,
 * joining and printing are checked together. No network or transport takes part.
 */
#include "sdk/kms/internal/https/http.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::sdk::kms::internal::https {
namespace {

TEST(URL, ParseAndPrint) {
  base::Result<URL> u = ParseURL("https://[::1]:7373/v1/db?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "[::1]:7373");
  EXPECT_EQ(u->Path, "/v1/db");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->String(), "https://[::1]:7373/v1/db?x=1");
  // An empty path still has to give a valid request target.
  EXPECT_EQ(ParseURL("https://h:1")->Target(), "/");

  // Only the start of the message is compared, as the rest is the parser library's own wording.
  base::Result<URL> bad = ParseURL("https://bad host:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"https://bad host:1\": "))
      << bad.error().Message();
}

// A port that is not a number must not fall back to the scheme's default.
TEST(URL, RejectsPortThatIsNoNumber) {
  struct Case {
    std::string url, want;
  };
  // In both cases the characters after the colon are no digits, so the parser ends the port there
  // and takes them for a path. The second case also shows that the reported port stops at the
  // first slash, leaving "/v1" out.
  for (const Case& c : std::vector<Case>{
           {"https://127.0.0.1:abc", R"(parse "https://127.0.0.1:abc": invalid port ":abc" after host)"},
           {"https://127.0.0.1:-1/v1", R"(parse "https://127.0.0.1:-1/v1": invalid port ":-1" after host)"},
       }) {
    base::Result<URL> u = ParseURL(c.url);
    ASSERT_FALSE(u) << c.url << " gave host " << u->Host << " path " << u->Path;
    EXPECT_EQ(u.error().Message(), c.want);
  }
  // An empty port is allowed, and a colon after the first slash belongs to the path: "/a:b" must
  // not be mistaken for a bad port.
  for (const char* good : {"https://127.0.0.1:", "https://127.0.0.1:7373", "https://h:1/a:b"})
    EXPECT_TRUE(ParseURL(good)) << good;
}

TEST(URL, JoinPath) {
  // Held here: the cases keep views of them.
  const std::string dots = PathEscape(".."), slashes = PathEscape("a/../b");
  struct Case {
    std::string base;
    std::vector<std::string_view> elems;
    std::string want;
  };
  // The cases differ in where slashes and dots come from: an empty last element adds no slash,
  // "db/" keeps its own, a raw ".." climbs out of "kms", while the escaped forms of ".." and
  // "a/../b" each stay one segment below it.
  for (const Case& c : std::vector<Case>{
           {"https://h:1", {"/v1/kms"}, "https://h:1/v1/kms"},
           {"https://h:1", {"/v1/kms", ""}, "https://h:1/v1/kms"},
           {"https://h:1/", {"/v1/kms", "enc"}, "https://h:1/v1/kms/enc"},
           {"https://h:1/base", {"v1", "db/"}, "https://h:1/base/v1/db/"},
           {"https://h:1", {"/v1/kms", "../x/./y"}, "https://h:1/v1/x/y"},
           {"https://h:1", {"/v1/kms", dots}, "https://h:1/v1/kms/%2E%2E"},
           {"https://h:1", {"/v1/kms", slashes}, "https://h:1/v1/kms/a%2F..%2Fb"},
           {"https://h:1", {}, "https://h:1/"},
       }) {
    EXPECT_EQ(JoinPath(*ParseURL(c.base), c.elems).String(), c.want) << c.base;
  }
}

TEST(URL, PathEscapeKeepsOneSegment) {
  EXPECT_EQ(PathEscape("my-enclave_1.x~"), "my-enclave_1.x~");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  // Three dots have no special meaning in a path, so they stay as they are.
  EXPECT_EQ(PathEscape("..."), "...");
  EXPECT_EQ(PathEscape("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  // Two bytes of UTF-8 become two escapes, with the bytes handled as unsigned.
  EXPECT_EQ(PathEscape("\xc3\xa4"), "%C3%A4");
  EXPECT_EQ(PathEscape(""), "");
}

TEST(Header, NamesIgnoreCase) {
  Header h;
  h.Add("Accept", "application/*");
  h.Add("accept", "gzip");
  // Two fields now share the name, and the one added first wins.
  EXPECT_EQ(h.Get("ACCEPT"), "application/*");
  EXPECT_EQ(h.Fields().size(), 2u);
  h.Set("Accept", "x");
  EXPECT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Get("accept"), "x");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
}

}  // namespace
}  // namespace ostrel::sdk::kms::internal::https
