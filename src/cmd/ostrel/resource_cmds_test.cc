// The cluster, HSM-entry and enclave resource commands as users run them: the
// executable against a real node started with `ostrel server` on loopback, or
// offline on its database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/ostrel/run_test_util.h"
#include "cmd/ostrel/server_node_test.h"
#include "hsm/key.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "mtls/private_key.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ToolRun = testing::Run;
using testing::RunTool;
using testing::Node;
namespace testkit = internal::testkit;
using Env = std::map<std::string, std::optional<std::string>>;

// Returns the raw bytes, with binary mode keeping them untranslated. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Checks that need no server: without any API key they fail on their own
// message, not on the missing key.
TEST(ResourceCommands, ArgumentChecksComeBeforeTheClient) {
  // The key is taken out of the environment, while the server is set to an address. A check that
  // ran too late would therefore show up as a complaint about the key.
  const Env noKey{{"VARROK_KMS_API_KEY", std::nullopt}, {"VARROK_KMS_SERVER", "127.0.0.1:1"}};
  struct Case {
    std::vector<std::string> args;
    // Two rows hold just "Error: " and leave the rest of the message open. For them the loop's API
    // key check is what shows that the argument was rejected.
    std::string err;  // a prefix of standard error
  } cases[] = {
      {{"add"}, "Error: no server address provided\n"},
      {{"add", "10.1.2.3"}, "Error: "},
      {{"add", "a:1", "b:2"}, "Error: too many arguments\n"},
      {{"rm"}, "Error: no host specified\n"},
      {{"edit"}, "Error: no host provided\n"},
      {{"edit", "10.1.2.3"}, "Error: no nodes to remove provided\n"},
      {{"stat", "x"}, "Error: too many arguments\n"},
      {{"add-hsm"}, "Error: no HSM name provided\n"},
      {{"rm-hsm"}, "Error: no HSM specified\n"},
      {{"rm-hsm", "a", "b", "c"}, "Error: too many arguments\n"},
      {{"ls-hsm", "a", "b"}, "Error: too many arguments\n"},
      {{"add-enclave"}, "Error: no enclave name provided\n"},
      {{"rm-enclave"}, "Error: no enclave specified\n"},
      {{"add-key"}, "Error: no key name provided\n"},
      {{"add-key", "--version", "--import", "AAAA", "k"}, "Error: cannot import key as new version\n"},
      {{"add-key", "--type", "aes256", "k"}, "Error: kms: key type 'aes256' is not supported\n"},
      {{"rm-key", "-v", "3", "--all", "k"}, "Error: '--version' and '--all' are mutually exclusive\n"},
      {{"add-policy"}, "Error: no policy name provided\n"},
      {{"add-policy", "p"}, "Error: no policy file provided\n"},
      {{"add-policy", "p", "/nonexistent/policy.json"}, "Error: failed to read policy: "},
      {{"rm-policy", "a", "b"}, "Error: too many arguments\n"},
      {{"set-policy", "p"}, "Error: no identity provided\n"},
      {{"set-policy", "p", "h1:short"}, "Error: "},
      {{"add-identity", "--admin", "--service"},
       "Error: '--admin' and '--service' are incompatible. Service accounts always inherit the "
       "privileges of the identity creating them\n"},
      {{"add-identity", "--tag", "a:1,env"}, "Error: invalid tag env: missing tag value\n"},
      {{"rm-identity"}, "Error: no identity specified\n"},
      {{"get-policy"}, "Error: no policy name specified\n"},
      {{"get-identity"}, "Error: no identity specified\n"},
      {{"stat-enclave"}, "Error: no enclave name specified\n"},
      {{"stat-key"}, "Error: no key name specified\n"},
      {{"stat-policy"}, "Error: no policy name specified\n"},
      {{"ls-key", "a", "b"}, "Error: too many arguments\n"},
      {{"ls-enclave", "a", "b"}, "Error: too many arguments\n"},
  };
  for (const auto& c : cases) {
    ToolRun r = RunTool(c.args, noKey);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, StartsWith(c.err)) << ::testing::PrintToString(c.args);
    // This is the assertion that proves the order: a command that built its client first would
    // stop on the missing key and mention it here.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("API key"))) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  // Checks that come after the client: the missing key is reported first.
  for (std::vector<std::string> args : {std::vector<std::string>{"restart", "bad"},
                                        {"ls-key"}, {"add-identity", "x"}}) {
    // The environment is the same as for the table above, so the different message comes from the
    // order of checks inside these commands alone.
    ToolRun r = RunTool(args, noKey);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no API key provided")) << ::testing::PrintToString(args);
  }
  // -h prints the short usage without a server.
  ToolRun usage = RunTool({"rm-key", "-h"}, noKey);
  EXPECT_EQ(usage.status, 0);
  // The whole of standard output is compared, so any change to an option's wording or column has
  // to be repeated here.
  EXPECT_EQ(usage.out,
            "Usage:\n"
            "    ostrel rm-key [-k] [-a KEY] [-e NAME] [-v VERSION] [--all] NAME\n"
            "\n"
            "Options:\n"
            "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
            "                                Defaults to $VARROK_KMS_API_KEY.\n"
            "    -e, --enclave ENCLAVE       Delete key within ENCLAVE.\n"
            "    -v, --version VERSION       Remove the given key version. Defaults to latest\n"
            "                                currently used key version. There is no undo.\n"
            "        --all                   Delete the entire key and all its versions. There\n"
            "                                is no undo.\n"
            "    -k, --insecure              Skip server certificate verification.\n");
}

// The steps build on each other and cannot be reordered freely: e1 holds the policies and
// identities, p1 must exist before set-policy names it, and e2 is there to be deleted at the end
// while e1 has to survive.
TEST(ResourceCommands, EnclavesPoliciesAndIdentitiesOnOneNode) {
  Node node;
  // Each later step talks to this node, so the test stops here with the server's standard error if
  // it did not come up.
  ASSERT_TRUE(node.Up()) << node.Process().Stderr();

  for (const char* e : {"e1", "e2"}) {
    ToolRun r = node.Tool({"add-enclave", e});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  ToolRun enclaves = node.Tool({"ls-enclave"});
  ASSERT_EQ(enclaves.status, 0) << enclaves.err;
  // The pattern has to match the full output, header and order included, and contains no colour
  // codes, so captured output must be plain. Rows made just now carry hour and minute; the form
  // with a year is for entries from an earlier year.
  EXPECT_THAT(enclaves.out, MatchesRegex("Date Created Name\n"
                                         "[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2} e1\n"
                                         "[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2} e2\n"));
  // A filter that matches no enclave prints nothing at all, not even the header line.
  EXPECT_EQ(node.Tool({"ls-enclave", "zzz"}).out, "");
  ToolRun stat = node.Tool({"stat-enclave", "e1", "e2"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  // A blank line stands between the two blocks but not after the last. Enclave dates are given in
  // UTC and say so, unlike the local dates of keys and policies.
  EXPECT_THAT(stat.out, MatchesRegex("Name    e1\nDate    [-0-9]{10} [:0-9]{8} UTC\nOwner   h1:.{43}\n\n"
                                     "Name    e2\nDate    .* UTC\nOwner   h1:.{43}\n"));

  // A policy, read back as JSON and stored again under another name.
  testkit::TempDir dir("policy");
  const std::string file = dir.path() + "/p.json";
  // The input is deliberately irregular: mixed case in the names, an unsorted list and a single
  // string instead of a list. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes the file before the tool reads it.
  std::ofstream(file) << R"({"Allow": {"key:encrypt": ["b*", "a"], "KEY:DECRYPT": "a"}})";
  ASSERT_EQ(node.Tool({"add-policy", "-e", "e1", "p1", file}).status, 0);
  ToolRun got = node.Tool({"get-policy", "-e", "e1", "--json", "p1"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The stored form is normalised: "Allow" becomes "allow", "key:encrypt" becomes "KEY:ENCRYPT",
  // commands are sorted by name, and the list "b*", "a" comes back as "a", "b*". The single rule
  // of KEY:DECRYPT stays a bare string.
  EXPECT_EQ(got.out,
            "{\n    \"allow\": {\n        \"KEY:DECRYPT\": \"a\",\n        \"KEY:ENCRYPT\": [\n"
            "            \"a\",\n            \"b*\"\n        ]\n    }\n}\n");
  std::ofstream(dir.path() + "/p2.json") << got.out;
  ASSERT_EQ(node.Tool({"add-policy", "-e", "e1", "p2", dir.path() + "/p2.json"}).status, 0);
  // Feeding the output back in must change nothing: p2 was stored from the printed text of p1 and
  // has to print byte for byte the same.
  EXPECT_EQ(node.Tool({"get-policy", "-e", "e1", "--json", "p2"}).out, got.out);
  ToolRun both = node.Tool({"get-policy", "-e", "e1", "p1", "p2"});
  EXPECT_THAT(both.out, MatchesRegex("Name     p1\nDate     .*\nOwner    h1:.{43}\n\\{\n(.|\n)*\\}\n\n"
                                     "Name     p2\n(.|\n)*\\}\n"));
  ToolRun policies = node.Tool({"ls-policy", "-e", "e1", "p"});
  // The date cell is 12 characters wide in both of its forms, so this pattern holds whichever one
  // is printed.
  EXPECT_THAT(policies.out, MatchesRegex("Date Created Name\n.{12} p1\n.{12} p2\n"));
  ToolRun missing = node.Tool({"get-policy", "-e", "e1", "p1", "nope"});
  EXPECT_EQ(missing.status, 1);
  // p1 exists and was asked for first, yet nothing of it may appear: one missing name suppresses
  // the output for all of them.
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("policy does not exist"));

  // An identity with a new API key: the report shows the key once.
  ToolRun created = node.Tool({"add-identity", "-e", "e1", "--tag", "env:prod,region:eu"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out, HasSubstr("\nYour API key:\n\n   k4:"));
  const size_t at = created.out.find("Your API key's identity:\n\n   ");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 29 characters long: 24 for the sentence, 2 line breaks and 3 spaces. The
  // identity follows at once and takes 46 characters, "h1:" and the 43 that the other patterns
  // expect. Rewording the report means changing these numbers.
  const std::string id = created.out.substr(at + 29, 46);
  EXPECT_THAT(id, StartsWith("h1:"));
  ToolRun ident = node.Tool({"get-identity", "-e", "e1", id});
  ASSERT_EQ(ident.status, 0) << ident.err;
  // Tag names are padded to the longest one, so "env" gets three more spaces to line up with
  // "region". There is no Policy line, since none has been assigned yet; it appears after
  // set-policy below.
  EXPECT_THAT(ident.out, MatchesRegex("Identity     " + id +
                                      "\nPrivilege    User\nDate         .*\nOwner        h1:.{43}\n"
                                      "Tags         env    : prod\n             region : eu\n"));
  ASSERT_EQ(node.Tool({"set-policy", "-e", "e1", "p1", id}).status, 0);
  EXPECT_THAT(node.Tool({"get-identity", "-e", "e1", id}).out, HasSubstr("\nPolicy       p1\n"));

  // A private key argument creates that key's identity; the key never shows.
  const auto key = *mtls::GenerateKey();
  // The identity is derived here from the key itself, so the test can look it up without the tool
  // ever printing it.
  const std::string keyID = key.Identity().String();
  ToolRun byKey = node.Tool({"add-identity", "-e", "e1", "--admin", key.String()});
  ASSERT_EQ(byKey.status, 0) << byKey.err;
  // The caller already has this key, so unlike the run without an argument there is no report.
  EXPECT_EQ(byKey.out, "");
  EXPECT_THAT(node.Tool({"get-identity", "-e", "e1", keyID}).out, HasSubstr("Privilege    Admin\n"));
  ToolRun bad = node.Tool({"add-identity", "-e", "e1", "k3:notakey"});
  // The rejected argument may be a mistyped private key, so the message keeps only its part up to
  // the colon and masks the rest.
  EXPECT_EQ(bad.err, "Error: 'k3:***' does not seem to be an identity\n");
  ToolRun identities = node.Tool({"ls-identity", "-e", "e1", "h1:"});
  EXPECT_THAT(identities.out, HasSubstr("Privilege Date Created Identity\n"));
  // The privilege cell is padded to 9 characters and followed by a space: "Admin" gets 4 + 1
  // spaces and "User" below gets 5 + 1.
  EXPECT_THAT(identities.out, HasSubstr("Admin     "));
  EXPECT_THAT(identities.out, HasSubstr("User      "));
  // Both identities begin with "h1:", so the filter above and no filter at all must give the same
  // list in the same order.
  EXPECT_EQ(node.Tool({"ls-identity", "-e", "e1"}).out, identities.out);

  // Deleting: one after the other, stopping at the first failure.
  ASSERT_EQ(node.Tool({"rm-identity", "-e", "e1", id, keyID}).status, 0);
  EXPECT_EQ(node.Tool({"get-identity", "-e", "e1", id}).status, 1);
  ASSERT_EQ(node.Tool({"rm-policy", "-e", "e1", "p2"}).status, 0);
  ToolRun gone = node.Tool({"rm-policy", "-e", "e1", "p2"});
  // Deleting is not idempotent: the second removal of the same policy is an error that names it.
  EXPECT_THAT(gone.err, StartsWith("Error: failed to delete policy 'p2': "));
  ToolRun partly = node.Tool({"rm-enclave", "e2", "e3"});
  EXPECT_EQ(partly.status, 1);
  EXPECT_THAT(partly.err, StartsWith("Error: failed to delete enclave 'e3': \""));
  EXPECT_THAT(partly.err, HasSubstr("enclave does not exist"));
  // e2 was deleted before e3 failed, and it stays deleted; a failure partway does not bring back
  // what went before.
  EXPECT_EQ(node.Tool({"stat-enclave", "e2"}).status, 1);
  EXPECT_EQ(node.Tool({"stat-enclave", "e1"}).status, 0);

  // Another key is no administrator.
  ToolRun stranger = node.Tool({"add-enclave", "x"}, mtls::GenerateKey()->String());
  // The key is well formed but freshly generated, so it passes the tool's own checks and the
  // command fails on the request to create the enclave.
  EXPECT_THAT(stranger.err, StartsWith("Error: failed to create enclave 'x': "));
}

// Later checks rely on what the first loop leaves behind: k1 with two versions, k2 to k4 with one
// each, and an explicitly requested type for k2 and k3.
TEST(ResourceCommands, KeysOnOneNode) {
  Node node;
  ASSERT_TRUE(node.Up()) << node.Process().Stderr();
  ASSERT_EQ(node.Tool({"add-enclave", "e"}).status, 0);
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The order matters for k1: the plain add-key has to run first so that the one with --version
  // finds a key to extend and creates version 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"add-key", "-e", "e", "k1"},
                                        {"add-key", "-e", "e", "--version", "k1"},
                                        {"add-key", "-e", "e", "--type", "ChaCha20", "k2"},
                                        {"add-key", "-e", "e", "--type", "AES256", "--import", key32, "k3"},
                                        {"add-key", "-e", "e", "--import", "", "k4"}}) {
    auto r = node.Tool(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "");
  }
  auto st = node.Tool({"stat-key", "-e", "e", "-v", "2", "k1"});
  ASSERT_EQ(st.status, 0) << st.err;
  // No type was requested for k1, so either supported type is accepted here.
  EXPECT_THAT(st.out, MatchesRegex("Name     k1\nVersion  2\nType     (AES256|ChaCha20)\n"
                                   "Date     [-0-9]{10} [:0-9]{8}\nOwner    h1:.{43}\n"));
  auto noV2 = node.Tool({"stat-key", "-e", "e", "-v", "2", "k1", "k2"});
  EXPECT_EQ(noV2.status, 1);
  // k1 has a version 2 but k2 does not, and the lookup of k2 fails the whole command without
  // printing k1.
  EXPECT_EQ(noV2.out, "");
  EXPECT_THAT(noV2.err, HasSubstr("key does not exist"));
  auto json = node.Tool({"stat-key", "-e", "e", "--json", "k2", "k3"});
  ASSERT_EQ(json.status, 0) << json.err;
  // A single line break means that both keys were printed on one line, not as one document per
  // line.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  EXPECT_THAT(json.out, HasSubstr("ChaCha20"));

  auto keys = node.Tool({"ls-key", "-e", "e"});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_THAT(keys.out, StartsWith("Type     Date Created Name\n"));
  EXPECT_THAT(keys.out, HasSubstr("ChaCha20 "));
  EXPECT_THAT(keys.out, HasSubstr("AES256   "));
  // Five lines are the header and one row for each of k1 to k4. The second version of k1 adds no
  // row of its own.
  EXPECT_EQ(std::count(keys.out.begin(), keys.out.end(), '\n'), 5);

  // A negative version is the latest; --all removes every version.
  ASSERT_EQ(node.Tool({"rm-key", "-e", "e", "-v", "-2", "k1"}).status, 0);
  // k1 had versions 1 and 2. Removing the latest leaves 1, which a stat-key without -v now
  // reports.
  EXPECT_THAT(node.Tool({"stat-key", "-e", "e", "k1"}).out, HasSubstr("\nVersion  1\n"));
  ASSERT_EQ(node.Tool({"rm-key", "-e", "e", "--all", "k2"}).status, 0);
  EXPECT_THAT(node.Tool({"stat-key", "-e", "e", "k2"}).err, HasSubstr("key does not exist"));
  auto bad = node.Tool({"add-key", "-e", "e", "--import", "!!", "k5"});
  EXPECT_THAT(bad.err, StartsWith("Error: invalid key format: "));
}

// Runs in two phases: first with the node up and holding the database, then, after a clean stop,
// on the file alone. The node is needed to create a real database with one HSM entry.
TEST(ResourceCommands, HSMEntriesOffline) {
  Node node;
  ASSERT_TRUE(node.Up()) << node.Process().Stderr();
  // Neither command talks to a server, so both have to work without an API key.
  const Env noKey{{"VARROK_KMS_API_KEY", std::nullopt}};
  // While the node holds the file, both wait for its lock and fail.
  ToolRun held = RunTool({"ls-hsm", node.DB()}, noKey);
  EXPECT_EQ(held.status, 1);
  EXPECT_THAT(held.err, StartsWith("Error: failed to read root encryption keys: "));
  ToolRun heldRm = RunTool({"rm-hsm", "hsm:x", node.DB()}, noKey);
  EXPECT_EQ(heldRm.status, 1);
  EXPECT_THAT(heldRm.err, StartsWith("Error: failed to remove HSM: "));

  // The file stays locked until the process is gone, so a clean exit is required before any of the
  // checks below can open it.
  ASSERT_EQ(node.Process().Stop(SIGTERM).Code, 0);
  ToolRun ls = RunTool({"ls-hsm", node.DB()}, noKey);
  ASSERT_EQ(ls.status, 0) << ls.err;
  // The header cell is "SHA256" padded to 64 characters, hence 58 spaces, to match the 64 hex
  // digits below it. Exactly one entry is expected, which the removal test relies on.
  EXPECT_THAT(ls.out, MatchesRegex("HSM +SHA256 {58}\n[^ ]+ +[0-9a-f]{64}\n"));
  // Cuts out the first cell of the second line. With the line break at 70 and the next space at
  // 75, the name starts at 71 and is 75 - 70 - 1 = 4 characters long. This works because the name
  // contains no space.
  const std::string name = ls.out.substr(ls.out.find('\n') + 1, ls.out.find(' ', ls.out.find('\n')) - ls.out.find('\n') - 1);

  const std::string before = readFile(node.DB());
  ToolRun last = RunTool({"rm-hsm", name, node.DB()}, noKey);
  EXPECT_EQ(last.status, 1);
  EXPECT_EQ(last.err, "Error: cannot remove last HSM entry: database could no longer be unsealed\n");
  // A refused removal must not write at all: every byte of the file is compared with the copy
  // taken before.
  EXPECT_EQ(readFile(node.DB()), before);
  ToolRun unknown = RunTool({"rm-hsm", "hsm:none", node.DB()}, noKey);
  EXPECT_EQ(unknown.err, "Error: failed to remove HSM: no such HSM found\n");
  EXPECT_EQ(readFile(node.DB()), before);
  ToolRun dir = RunTool({"ls-hsm", node.DataDir()}, noKey);
  EXPECT_EQ(dir.err, "Error: failed to open database: " + node.DataDir() + " is a directory\n");
  // A path that does not exist is an error; the command must not quietly start a new database
  // there.
  ToolRun absent = RunTool({"rm-hsm", "a", node.DataDir() + "/none.db"}, noKey);
  EXPECT_THAT(absent.err, StartsWith("Error: failed to open database: "));
}

// A loopback listener that accepts and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, which asks the kernel for a free one. The
    // getsockname call below reads back the port chosen, so tests running in parallel do not
    // collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Silent() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  // Waits (bounded) for a connection.
  bool Accept() {
    // Waits at most 10 seconds, so a tool that never connects fails the test instead of hanging
    // it.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    // The connection is kept open until the destructor runs. Closing it here would give the client
    // a connection error and end the wait that the test wants to interrupt.
    conns_.push_back(::accept(fd_, nullptr, nullptr));
    return conns_.back() >= 0;
  }

 private:
  int fd_ = -1;
  std::string addr_;
  std::vector<int> conns_;
};

// Each command is started against a listener that never replies, interrupted once it has
// connected, and then judged by its exit status and output.
TEST(ResourceCommands, InterruptWhileWaiting) {
  // A valid key gets the commands past building their client, so that they really reach the
  // network.
  const std::string apiKey = mtls::GenerateKey()->String();
  struct Case {
    std::vector<std::string> args;
    // Two outcomes are expected: 2 means the command ends silently on an interrupt, 1 means that
    // it reports the cancellation as an ordinary error.
    int status;
  } cases[] = {
      {{"add", "127.0.0.1:9"}, 2},
      {{"get-policy", "-e", "e", "p"}, 2},
      {{"stat-enclave", "e"}, 1},
      {{"ls-key", "-e", "e"}, 1},
  };
  for (const auto& c : cases) {
    // Declared before the tool so that it is destroyed after it: the listener and its connections
    // outlive the process using them.
    Silent server;
    testkit::Ostrel tool;
    std::vector<std::string> args = c.args;
    args.push_back("-k");
    tool.Start(args, {{"VARROK_KMS_SERVER", server.Addr()}, {"VARROK_KMS_API_KEY", apiKey}});
    // The signal may only be sent once the command is connected. Sent earlier, it could arrive
    // during start-up and test something other than an interrupted request.
    ASSERT_TRUE(server.Accept()) << ::testing::PrintToString(c.args);
    auto st = tool.Stop(SIGINT);
    // The process has to end by its own exit, not be killed by the signal; only then does the exit
    // code below mean anything.
    EXPECT_TRUE(st.Exited) << ::testing::PrintToString(c.args);
    EXPECT_EQ(st.Code, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(tool.Stdout(), "") << ::testing::PrintToString(c.args);
    if (c.status == 2) {
      EXPECT_EQ(tool.Stderr(), "") << ::testing::PrintToString(c.args);
    } else {
      EXPECT_THAT(tool.Stderr(), StartsWith("Error: ")) << ::testing::PrintToString(c.args);
      EXPECT_THAT(tool.Stderr(), HasSubstr("cancel")) << ::testing::PrintToString(c.args);
    }
  }
}

}  // namespace
}  // namespace ostrel::cmd
