/*
 * Checks the text the formatting functions give for cluster status, HSM entries, policies,
 * identities and listings, mainly as whole strings, so one blank more or less in the output fails
 * a test. A case usually fills a response by hand, passes it to a formatter and compares the
 * result, first in plain text and in some cases again with styles on. The fixture pins the two
 * pieces of process-wide state the output depends on: the time zone and the style switch. Where
 * the split into writes matters, a recording writer takes the place of standard output, and the
 * listing case feeds scripted pages through writeListing.
 */
#include "cmd/ostrel/resource_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/listing.h"
#include "mtls/private_key.h"
#include "sdk/kms/cmds/command.h"

namespace ostrel::cmd {
namespace {

namespace kms = sdk::kms;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Plain text, local time UTC; each test may turn styles on.
class Format : public ::testing::Test {
 protected:
  // TZ alone is not enough: tzset makes the C library read the changed variable, and without it
  // local dates could still follow the zone of the machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The style switch outlives a test object, so it is set here too and not only in TearDown; the
    // first test has no earlier TearDown to rely on.
    SetStyles(false, false);
  }
  // Runs also when an ASSERT ends a test early, so escape codes turned on by one test do not reach
  // the next.
  void TearDown() override { SetStyles(false, false); }
};

// Keeps each Write call as its own entry, so a test can check both the text and how it was divided
// into writes.
struct recordingWriter final : base::Writer {
  std::vector<std::string> writes;
  base::Error Write(std::span<const uint8_t> data) override {
    // Copies the bytes, because the span is only borrowed for the duration of the call and the
    // caller may reuse its buffer.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  // Joins the entries in call order, for checks that must not depend on the division into writes.
  std::string all() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
};

// Generates a new key per call, so expected texts cannot hold a fixed identity; tests insert
// String() of the value they got.
mtls::Identity newIdentity() { return mtls::GenerateKey()->Identity(); }

kms::ServerStatusResponse node(int64_t id, std::vector<std::string> sealed,
                               std::vector<std::string> configured) {
  kms::ServerStatusResponse n;
  n.ID = id;
  n.Host = "127.0.0.1:700" + std::to_string(id);
  n.Version = "v1.2.3";
  // 3725.6 s is 1 h, 2 min and 5.6 s. The report must show 1h2m5s, so the fraction is cut;
  // rounding would give 6s.
  n.UpTime = seconds(3725) + milliseconds(600);
  n.Role = id == 1 ? "Leader" : "Follower";
  n.Commit = 42;
  n.LeaderID = 1;
  // 250.7 ms must appear as 250ms, cut in the same way.
  n.LastHeartbeat = milliseconds(250) + std::chrono::microseconds(700);
  n.OS = "linux";
  n.CPUArch = "amd64";
  n.CPUs = 8;
  // 3 << 20 bytes are 3 MiB and the 1 << 19 of the stack are half a MiB; the report shows their
  // sum, 3.50MiB.
  n.HeapMemInUse = 3 << 20;
  n.StackMemInUse = 1 << 19;
  n.HSMs = std::move(sealed);
  n.ConfiguredHSMs = std::move(configured);
  return n;
}

// Dereferences the parse result unchecked, so the name must be a command that Parse knows.
kms::cmds::Command cmd(std::string_view name) { return *kms::cmds::Parse(name); }

// With an empty list this gives a rule set without patterns, which is still an entry once stored
// under a command.
kms::RuleSet rules(std::initializer_list<std::string_view> patterns) {
  kms::RuleSet s;
  for (auto p : patterns) s.Add(p);
  return s;
}

// The denominator is up plus down nodes: two up and one down give 3. The configured count gets its
// OK at zero or at the full total, as [0/3] and [2/2] show, while [2/3] gets blanks. The sealed
// count gets it only at the full total here, so [1/3] stays bare.
TEST_F(Format, HSMTableCountsDownNodesInTheTotal) {
  kms::ClusterStatusResponse st;
  st.NodesUp[1] = node(1, {"hsm:soft", "hsm:old:entry"}, {"hsm:soft"});
  st.NodesUp[2] = node(2, {"hsm:soft"}, {"hsm:soft"});
  st.NodesDown[3] = "127.0.0.1:7003";
  EXPECT_EQ(hsmTable(st),
            "HSM           Configured Sealed Key\n"
            "hsm:old:entry [0/3]   OK [1/3]\n"
            "hsm:soft      [2/3]      [2/3]\n");

  // Without the down node the total falls to 2, so hsm:soft is complete in both columns. Escape
  // codes must not count as width: the header underline covers the padding, and the rows stay
  // aligned.
  st.NodesDown.clear();
  SetStyles(true, false);
  EXPECT_EQ(hsmTable(st),
            "\x1b[4mHSM          \x1b[0m \x1b[4mConfigured\x1b[0m \x1b[4mSealed Key\x1b[0m\n"
            "hsm:old:entry [0/2]   \x1b[32mOK\x1b[0m [1/2]\n"
            "hsm:soft      [2/2]   \x1b[32mOK\x1b[0m [2/2]   \x1b[32mOK\x1b[0m\n");

  // A node without entries adds no row, so the fixed sentence appears although one node is up and
  // one is down.
  kms::ClusterStatusResponse none;
  none.NodesUp[1] = node(1, {}, {});
  none.NodesDown[2] = "127.0.0.1:7002";
  EXPECT_EQ(hsmTable(none), "No HSMs found\n");
}

// The digests are the well-known SHA-256 results for "abc" and for empty input, so an entry with
// no bytes still gets a full digest. The rows come in key order, hsm:aa before hsm:b, and the
// header is padded to the 64 hex digits of the column.
TEST_F(Format, SealedKeyTableShowsDigests) {
  std::map<std::string, std::vector<uint8_t>> entries{{"hsm:b", {}}, {"hsm:aa", {'a', 'b', 'c'}}};
  EXPECT_EQ(sealedKeyTable(entries),
            "HSM    SHA256                                                          \n"
            "hsm:aa ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "hsm:b  e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  EXPECT_EQ(sealedKeyTable({}), "No HSMs found\n");
}

// Nodes are inserted as 2, 1 and later as 3, 2, yet the report must list them by ascending id,
// with the up nodes before the down ones.
TEST_F(Format, StatusReportAllUpAndOneDown) {
  kms::ClusterStatusResponse st;
  st.NodesUp[2] = node(2, {"hsm:soft"}, {"hsm:soft"});
  st.NodesUp[1] = node(1, {"hsm:soft"}, {"hsm:soft"});
  // A negative leader id must be shown as "none" and not as a node number. Only node 1 is changed,
  // so node 2 still shows "Node 1".
  st.NodesUp[1].LeaderID = -1;
  const std::string node1 =
      "●  Node 1 at 127.0.0.1:7001\n"
      "   Version     v1.2.3\n"
      "   Uptime      1h2m5s\n"
      "   HSMs        1\n"
      "   Commit      42\n"
      "   State       Leader\n"
      "   Leader      none\n"
      "   Heartbeat   250ms ago\n"
      "   System\n"
      "      OS       linux\n"
      "      CPUs     8 amd64\n"
      "      Memory   3.50MiB\n"
      "\n";
  const std::string node2 =
      "●  Node 2 at 127.0.0.1:7002\n"
      "   Version     v1.2.3\n"
      "   Uptime      1h2m5s\n"
      "   HSMs        1\n"
      "   Commit      42\n"
      "   State       Follower\n"
      "   Leader      Node 1\n"
      "   Heartbeat   250ms ago\n"
      "   System\n"
      "      OS       linux\n"
      "      CPUs     8 amd64\n"
      "      Memory   3.50MiB\n"
      "\n";
  // The elapsed 12.345 ms is shown as 12ms.
  EXPECT_EQ(statusReport(st, milliseconds(12) + std::chrono::microseconds(345)),
            node1 + node2 + "Fetched status information for 2 nodes in 12ms\nAll [2/2] nodes are up ✔\n");

  // Node 2 moves from up to down and node 3 joins it, which leaves one of three up and switches
  // the last line to its other wording.
  st.NodesUp.erase(2);
  st.NodesDown[3] = "127.0.0.1:7003";
  st.NodesDown[2] = "127.0.0.1:7002";
  EXPECT_EQ(statusReport(st, seconds(1)),
            node1 +
                "● Node 2 at 127.0.0.1:7002\n● Node 3 at 127.0.0.1:7003\n\n"
                "Fetched status information for 3 nodes in 1s\n"
                "Currently, 1/3 nodes are up and 2/3 nodes are down or not reachable\n");

  // An up node has a coloured bullet and a coloured name whose leading blank lies inside the
  // colour, hence the two blanks in the plain form. A down node is coloured as one whole line.
  SetStyles(true, false);
  EXPECT_TRUE(statusReport(st, seconds(1)).starts_with("\x1b[32m●\x1b[0m \x1b[34m Node 1\x1b[0m at "));
  EXPECT_NE(statusReport(st, seconds(1)).find("\x1b[31m● Node 2 at 127.0.0.1:7002\x1b[0m\n"),
            std::string::npos);
}

// Tags are given as region, env and must come out sorted, with each key padded to the longest one,
// so "env" gets the width of "region". Tag lines after the first are indented to the value column.
TEST_F(Format, IdentityBlock) {
  kms::IdentityResponse id;
  id.Identity = newIdentity();
  id.Privilege = kms::Privilege::User;
  id.IsServiceAccount = true;
  id.Policy = "readers";
  id.CreatedAt = base::Time::Unix(1700000000);
  id.CreatedBy = newIdentity();
  id.ServiceAccounts = {newIdentity(), newIdentity()};
  id.Tags = {{"region", "eu-1"}, {"env", "prod"}};
  EXPECT_EQ(identityBlock(id, false),
            "Identity     " + id.Identity.String() +
                "\n"
                "Privilege    User [service account]\n"
                "Policy       readers\n"
                "Date         2023-11-14 22:13:20\n"
                "Owner        " +
                id.CreatedBy.String() +
                "\n"
                "SubAccounts  2\n"
                "Tags         env    : prod\n"
                "             region : eu-1\n"
                "\n");

  // Only what is set; the last block has no empty line after it.
  kms::IdentityResponse bare;
  bare.Identity = newIdentity();
  bare.Privilege = kms::Privilege::Admin;
  EXPECT_EQ(identityBlock(bare, true),
            "Identity     " + bare.Identity.String() + "\nPrivilege    Admin\n");
  // The faint style covers the label with its padding to 12 columns; the blank after it lies
  // outside. The identity line is coloured as a whole, label and value.
  SetStyles(true, false);
  EXPECT_EQ(identityBlock(bare, true), "\x1b[34mIdentity     " + bare.Identity.String() +
                                           "\x1b[0m\n\x1b[2mPrivilege   \x1b[0m Admin\n");
}

// One rule set of each size shows its JSON form: none gives [], one gives a bare string, several
// give a sorted array. An empty deny map leaves its section out. The text form keeps the Owner
// line even when no creator is set.
TEST_F(Format, PolicyJSONAndBlock) {
  kms::PolicyResponse p;
  p.Name = "p";
  p.CreatedAt = base::Time::Unix(1700000000);
  p.Allow[cmd("KEY:ENCRYPT")] = rules({"b*", "a"});
  p.Allow[cmd("KEY:DECRYPT")] = rules({"a"});
  p.Allow[cmd("KEY:CREATE")] = rules({});
  const std::string json =
      "{\n"
      "    \"allow\": {\n"
      "        \"KEY:CREATE\": [],\n"
      "        \"KEY:DECRYPT\": \"a\",\n"
      "        \"KEY:ENCRYPT\": [\n"
      "            \"a\",\n"
      "            \"b*\"\n"
      "        ]\n"
      "    }\n"
      "}";
  // In JSON form one newline ends the block although this is not the last answer; the extra empty
  // line belongs to the text form.
  EXPECT_EQ(*policyBlock(p, true, false), json + "\n");
  EXPECT_EQ(*policyBlock(p, false, false),
            "Name     p\nDate     2023-11-14 22:13:20\nOwner    \n" + json + "\n\n");
  EXPECT_EQ(*policyBlock(p, false, true),
            "Name     p\nDate     2023-11-14 22:13:20\nOwner    \n" + json + "\n");

  kms::PolicyResponse empty;
  EXPECT_EQ(*policyJSON(empty.Allow, empty.Deny), "{}");

  // What get-policy prints is a policy file that gives the same rules.
  p.Deny[cmd("POLICY:DELETE")] = rules({"x"});
  // The empty KEY:CREATE set must survive the round trip too, as the maps are compared by key and
  // value.
  auto back = parsePolicyFile(*policyJSON(p.Allow, p.Deny));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Allow, p.Allow);
  EXPECT_EQ(back->Deny, p.Deny);
}

TEST_F(Format, PolicyFile) {
  // An empty err means the file must parse, "?" means it must fail with whatever message, and
  // other texts are compared exactly. The cases cover section names in mixed case, an ignored
  // unknown section, the string, array and object forms of a rule set, and empty patterns, which
  // are dropped: ["a", "", "b*"] leaves a and b*.
  struct Case {
    std::string file;
    Rules allow, deny;
    std::string err;
  } cases[] = {
      {R"({"Allow": {"key:encrypt": ["a", "", "b*"]}, "other": 1})",
       {{cmd("KEY:ENCRYPT"), rules({"a", "b*"})}}, {}, ""},
      {R"({"ALLOW": {"KEY:ENCRYPT": ""}, "deny": {"key:decrypt": {"x": {}, "": {}}}})",
       {{cmd("KEY:ENCRYPT"), rules({})}}, {{cmd("KEY:DECRYPT"), rules({"x"})}}, ""},
      {R"({})", {}, {}, ""},
      {R"({"allow": {"Key:Nothing": "a"}})", {}, {}, "kms: invalid cmd 'Key:Nothing'"},
      {R"({"allow": {"KEY:ENCRYPT": 5}})", {}, {}, "?"},
      {R"([1])", {}, {}, "?"},
      {R"({"allow": )", {}, {}, "?"},
  };
  for (const auto& c : cases) {
    auto p = parsePolicyFile(c.file);
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.file << ": " << p.error().Message();
      EXPECT_EQ(p->Allow, c.allow) << c.file;
      EXPECT_EQ(p->Deny, c.deny) << c.file;
    } else {
      ASSERT_FALSE(p) << c.file;
      if (c.err != "?") {
        EXPECT_EQ(p.error().Message(), c.err);
      }
    }
  }
}

// Only the first colon separates, so "a:b:c" gives key a with value "b:c". Of x:1 and x:3 the
// later one stays. One text without a colon fails the whole call, even after a valid tag.
TEST_F(Format, Tags) {
  std::vector<std::string> texts{"a:b:c", "x:1", "y:2", "x:3"};
  auto tags = parseTags(texts);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::map<std::string, std::string>{{"a", "b:c"}, {"x", "3"}, {"y", "2"}}));
  std::vector<std::string> bad{"a:1", "env"};
  auto err = parseTags(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "invalid tag env: missing tag value");
}

TEST_F(Format, StatusAnswersAreSeparatedByOneNewline) {
  std::vector<kms::PolicyStatusResponse> answers(3);
  for (int i = 0; i < 3; ++i) {
    answers[i].Name = "p" + std::to_string(i);
    answers[i].CreatedAt = base::Time::Unix(1700000000 + i);
  }
  // The JSON form writes documents and separators apart, so the joined text is checked here. Two
  // newlines for three answers also prove that each document is a single line.
  recordingWriter json;
  ASSERT_FALSE(writeStatusAnswers(json, answers, true, &policyStatusBlock));
  const std::string all = json.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  EXPECT_EQ(all.back(), '}');
  EXPECT_NE(all.find("}\n{"), std::string::npos);

  recordingWriter text;
  ASSERT_FALSE(writeStatusAnswers(text, answers, false, &policyStatusBlock));
  // In text form the separator is part of the block's own write, hence three writes and not five.
  // Only the last block lacks the empty line.
  EXPECT_EQ(text.writes.size(), 3u);
  EXPECT_EQ(text.writes[0], "Name    p0\nDate    2023-11-14 22:13:20\nOwner   \n\n");
  EXPECT_EQ(text.writes[2], "Name    p2\nDate    2023-11-14 22:13:22\nOwner   \n");

  // Enclave dates carry the UTC suffix, while key and policy dates are local and have none.
  kms::EnclaveStatusResponse e{.Name = "e", .CreatedAt = base::Time::Unix(1700000000)};
  EXPECT_EQ(enclaveStatusBlock(e), "Name    e\nDate    2023-11-14 22:13:20 UTC\nOwner   \n");
  kms::KeyStatusResponse k{.Name = "k", .Version = 2, .Type = kms::SecretKeyType::AES256,
                           .CreatedAt = base::Time::Unix(1700000000)};
  EXPECT_EQ(keyStatusBlock(k),
            "Name     k\nVersion  2\nType     AES256\nDate     2023-11-14 22:13:20\nOwner    \n");
}

// A date in the year of now shows the time, another year shows the year plus a trailing blank.
// Both forms are 12 characters, as wide as the heading, so the following column stays aligned.
TEST_F(Format, ListingDatesAndPadding) {
  std::tm now{};
  // tm_year counts from 1900, so 2026 is stored as 126.
  now.tm_year = 2026 - 1900;
  // 2025-03-04 05:06:07 UTC and 2026-12-24 23:59:00 UTC.
  const base::Time earlier = base::Time::Unix(1741064767), thisYear = base::Time::Unix(1798156740);
  EXPECT_EQ(listDate(earlier, now), "04 Mar 2025 ");
  EXPECT_EQ(listDate(thisYear, now), "24 Dec 23:59");
  EXPECT_EQ(listDate(earlier, now).size(), std::string("Date Created").size());

  kms::KeyStatusResponse k{.Name = "k", .Type = kms::SecretKeyType::AES256, .CreatedAt = thisYear};
  EXPECT_EQ(keyListHeader(), "Type     Date Created Name\n");
  EXPECT_EQ(keyListRow(k, now), "AES256   24 Dec 23:59 k\n");
  k.Type = kms::SecretKeyType::ChaCha20;
  EXPECT_EQ(keyListRow(k, now), "ChaCha20 24 Dec 23:59 k\n");
  kms::IdentityResponse id{.Identity = newIdentity(), .Privilege = kms::Privilege::Admin,
                           .CreatedAt = earlier};
  EXPECT_EQ(identityListHeader(), "Privilege Date Created Identity\n");
  EXPECT_EQ(identityListRow(id, now), "Admin     04 Mar 2025  " + id.Identity.String() + "\n");
  SetStyles(true, false);
  EXPECT_EQ(enclaveListRow({.Name = "e", .CreatedAt = earlier}, now),
            "04 Mar 2025  \x1b[34me\x1b[0m\n");
  EXPECT_EQ(enclaveListHeader(), "\x1b[4mDate Created\x1b[0m \x1b[4mName\x1b[0m\n");
}

TEST_F(Format, ListingWritesEveryHundredRows) {
  // Pages of 120, 120 and 10 items; the listing asks with the continue point.
  std::vector<kms::ListRequest> asked;
  // Serves items 0 to 249. An empty continue point means the start, and the last page sets none,
  // which ends the iteration.
  kms::Iter<kms::PolicyStatusResponse> it([&](const base::Context&, const kms::ListRequest& req) {
    asked.push_back(req);
    kms::Page<kms::PolicyStatusResponse> page;
    const int from = req.ContinueAt.empty() ? 0 : std::stoi(req.ContinueAt);
    const int to = std::min(from + 120, 250);
    for (int i = from; i < to; ++i)
      page.Items.push_back({.Name = "p" + std::to_string(i), .CreatedAt = base::Time::Unix(0)});
    if (to < 250) page.ContinueAt = std::to_string(to);
    return base::Result<kms::Page<kms::PolicyStatusResponse>>(std::move(page));
  });
  std::tm now = {};
  // Year 70 is 1970, the year of the items' creation time 0, so the rows show "01 Jan 00:00".
  now.tm_year = 70;
  recordingWriter w;
  ASSERT_FALSE(writeListing<kms::PolicyStatusResponse>(
      base::Context::Background(), it, {.Enclave = "e", .Prefix = "p"}, policyListHeader(),
      [&](const kms::PolicyStatusResponse& p) { return policyListRow(p, now); }, w));
  // Writes follow the row count and not the pages: 250 rows give 100, 100 and 50, although pages
  // end after 120 and 240. The first write has 101 lines because it carries the header.
  ASSERT_EQ(w.writes.size(), 3u);
  EXPECT_TRUE(w.writes[0].starts_with("Date Created Name\n01 Jan 00:00 p0\n"));
  EXPECT_EQ(std::count(w.writes[0].begin(), w.writes[0].end(), '\n'), 101);
  EXPECT_TRUE(w.writes[1].starts_with("01 Jan 00:00 p100\n"));
  EXPECT_EQ(std::count(w.writes[1].begin(), w.writes[1].end(), '\n'), 100);
  EXPECT_EQ(std::count(w.writes[2].begin(), w.writes[2].end(), '\n'), 50);
  EXPECT_TRUE(w.writes[2].ends_with("p249\n"));
  ASSERT_EQ(asked.size(), 3u);
  // Enclave and prefix must be repeated in later requests; only the continue point changes.
  EXPECT_EQ(asked[1].ContinueAt, "120");
  EXPECT_EQ(asked[2].Prefix, "p");
  EXPECT_EQ(asked[2].Enclave, "e");

  // Nothing at all for an empty listing; a failure drops the buffered rows.
  kms::Iter<kms::PolicyStatusResponse> empty([](const base::Context&, const kms::ListRequest&) {
    return base::Result<kms::Page<kms::PolicyStatusResponse>>(kms::Page<kms::PolicyStatusResponse>{});
  });
  recordingWriter none;
  auto row = [&](const kms::PolicyStatusResponse& p) { return policyListRow(p, now); };
  ASSERT_FALSE(writeListing<kms::PolicyStatusResponse>(base::Context::Background(), empty, {},
                                                       policyListHeader(), row, none));
  EXPECT_TRUE(none.writes.empty());
  int calls = 0;
  kms::Iter<kms::PolicyStatusResponse> failing([&](const base::Context&, const kms::ListRequest&) {
    // The first call returns five rows and a continue point, the second fails. Five rows are below
    // the hundred that trigger a write, so nothing has been written when the error arrives.
    if (calls++ > 0)
      return base::Result<kms::Page<kms::PolicyStatusResponse>>(base::Fail(base::Error::New("boom")));
    kms::Page<kms::PolicyStatusResponse> page;
    page.Items.resize(5);
    page.ContinueAt = "x";
    return base::Result<kms::Page<kms::PolicyStatusResponse>>(std::move(page));
  });
  recordingWriter partial;
  base::Error err = writeListing<kms::PolicyStatusResponse>(base::Context::Background(), failing, {},
                                                            policyListHeader(), row, partial);
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_TRUE(partial.writes.empty());
}

// The key appears twice, once alone and once in the command that computes the identity again. The
// arguments are placed into the text as given.
TEST_F(Format, APIKeyReport) {
  const std::string report = apiKeyReport("k4:KEY", "h1:ID");
  EXPECT_EQ(report,
            "\nYour API key:\n\n   k4:KEY\n\nThis is the only time it is shown. Keep it secret and "
            "secure!\n\nYour API key's identity:\n\n   h1:ID\n\nThe identity is not a secret and can "
            "be shared securely.\nPeers need your identity in order to verify your API key.\n\n"
            "This identity can be re-computed again via:\n\n  $ ostrel identity k4:KEY\n\n"
            "Added identity to server successfully.\n");
}

}  // namespace
}  // namespace ostrel::cmd
