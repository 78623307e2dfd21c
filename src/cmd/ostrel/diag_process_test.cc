// The data-key, log and profiling commands of the built tool against a real
// node started by `ostrel server` on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <sstream>
#include <vector>
#include <thread>

#include "base/base64.h"
#include "cmd/ostrel/logs.h"
#include "cmd/ostrel/run_test_util.h"
#include "cmd/ostrel/server_node_test.h"
#include "internal/testkit/files.h"
#include "internal/testkit/process.h"
#include "internal/testkit/stand_in.h"
#include "sdk/kms/client.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace testkit = internal::testkit;
using testing::RunTool;

// One node with an enclave "e" holding the key "k", and the tool's
// environment for its administrator.
class DiagNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Up()) << node_.Process().Stderr();
    addr_ = node_.Addr();
    env_ = node_.ToolEnv();
    // Names the enclave for the tool runs, so the tests can leave out -e.
    env_["VARROK_KMS_ENCLAVE"] = "e";
    client_ = node_.APIClient();
    ASSERT_TRUE(client_);
    // These calls return an error that is true on failure, hence ASSERT_FALSE. The enclave must
    // exist before the key is created in it.
    ASSERT_FALSE(client_->CreateEnclave(ctx(), {"e"}));
    ASSERT_FALSE(client_->CreateKey(ctx(), "e", {"k"}));
  }

  // The ten seconds count from this call, so a new context is made for each request instead of
  // keeping one in the fixture.
  static base::Context ctx() {
    return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  }

  // The environment as plain pairs, the form that Ostrel::Start takes. Entries without a value are
  // left out, since a pair cannot express an unset variable.
  std::vector<std::pair<std::string, std::string>> envPairs() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : env_)
      if (v) out.emplace_back(k, *v);
    return out;
  }

  testing::Node node_;
  std::string addr_;
  testing::Node::Env env_;
  std::unique_ptr<sdk::kms::Client> client_;
};

// The built tool with args, in a child whose descriptors fn has set up.
testing::Run runWith(const std::function<void()>& fn, std::vector<std::string> args,
                     const testing::Node::Env& env) {
  return testing::RunChild(
      [&] {
        // Has to come before ExecTool, which replaces the child's program; descriptors changed
        // here are the child's own, so the test's output stays where it was.
        fn();
        testing::ExecTool(args);
      },
      env);
}

// The tool with standard output and error on one terminal; what it wrote
// there, without the carriage returns the terminal adds.
std::string onTerminal(std::vector<std::string> args, testing::Node::Env env) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. grantpt and
  // unlockpt must both succeed before the other end can be opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal";
  // Stays open here until the reader has finished: on Linux, reading the master fails once the
  // last descriptor of this end is closed.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::string out;
  std::atomic<bool> done = false;
  // Drains the terminal while the tool runs; without a reader the tool would block as soon as the
  // terminal's buffer is full.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      // The 100 ms limit lets the thread notice done when no output comes. The flag is looked at
      // only after a pass that read nothing, so a run of output is read through first.
      if (::poll(&p, 1, 100) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (done) return;
    }
  });
  // Both are cleared so that a colour setting in the surrounding environment does not decide
  // whether escapes are printed.
  env["NO_COLOR"] = std::nullopt;
  env["CLICOLOR"] = std::nullopt;
  // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive the exec while the
  // originals, opened with O_CLOEXEC, do not.
  runWith([&] {
    ::dup2(slave, 1);
    ::dup2(slave, 2);
  }, std::move(args), env);
  // The tool has ended by now. The thread is joined before the descriptors are closed, because it
  // still polls the master until it sees the flag.
  done = true;
  reader.join();
  ::close(slave);
  ::close(master);
  std::erase(out, '\r');
  return out;
}

TEST_F(DiagNode, KeygenThenDecrypt) {
  auto gen = RunTool({"keygen", "k"}, env_);
  ASSERT_EQ(gen.status, 0) << gen.err;
  // "Plaintext    <b64>\nCiphertext   v1:<b64>\n"
  ASSERT_THAT(gen.out, StartsWith("Plaintext    "));
  const size_t nl = gen.out.find('\n');
  // Each label takes 13 characters with its spaces, and no escapes are expected because the output
  // is not a terminal.
  const std::string plain = gen.out.substr(13, nl - 13);
  const std::string rest = gen.out.substr(nl + 1);
  ASSERT_THAT(rest, StartsWith("Ciphertext   v1:"));
  // Drops the 13-character label and the final newline, 14 characters in all, and keeps the "v1:"
  // prefix that decrypt needs.
  const std::string ct = rest.substr(13, rest.size() - 14);

  // The data key is random bytes, almost never UTF-8: it comes back in base64.
  auto dec = RunTool({"decrypt", "k", ct}, env_);
  ASSERT_EQ(dec.status, 0) << dec.err;
  auto raw = base::DecodeBase64(plain);
  ASSERT_TRUE(raw);
  std::string_view bytes = base::AsString(*raw);
  bool utf8 = true;
  // Predicts which form decrypt chooses for this random key. The loop goes on after an invalid
  // sequence, so it relies on DecodeRune reporting a length above zero there too.
  for (size_t i = 0; i < bytes.size();) {
    auto [r, n] = base::DecodeRune(bytes, i);
    if (r < 0) utf8 = false;
    i += n;
  }
  EXPECT_EQ(dec.out, utf8 ? std::string(bytes) : plain);

  auto json = RunTool({"decrypt", "--json", "k", ct}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  // The JSON form carries the plaintext in base64 even when the bytes are valid UTF-8, so the text
  // from keygen must appear in it.
  EXPECT_THAT(json.out, HasSubstr(plain));
  EXPECT_EQ(json.out.back(), '\n');

  auto gjson = RunTool({"keygen", "--json", "k"}, env_);
  ASSERT_EQ(gjson.status, 0) << gjson.err;
  EXPECT_THAT(gjson.out, StartsWith("{"));
  EXPECT_THAT(gjson.out, HasSubstr("\"ciphertext\""));

  // The cases cover a malformed ciphertext, a wrong number of arguments and a key that does not
  // exist; each must end with status 1 and an error line.
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"decrypt", "k", "AAAA"}, "invalid ciphertext: missing key version prefix in 'AAAA'"},
      {{"decrypt", "k", "1:AAAA"}, "invalid ciphertext: invalid key version prefix in '1:AAAA'"},
      {{"decrypt", "k", "v:AAAA"}, "invalid ciphertext: invalid key version prefix in 'v:AAAA': "},
      {{"decrypt", "k"}, "no ciphertext specified"},
      {{"decrypt"}, "no key name specified"},
      {{"keygen"}, "no key name specified"},
      {{"keygen", "a", "b"}, "too many arguments"},
      {{"keygen", "nokey"}, "key does not exist"},
  };
  for (auto& c : bad) {
    auto r = RunTool(c.args, env_);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("Error: "));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST_F(DiagNode, KeygenToAFullStdoutFails) {
  // The text and JSON forms reach standard output by separate code in generateKey, so both are
  // tried. Writes to /dev/full fail with "no space left", which must become status 1 although the
  // key was generated.
  for (std::vector<std::string> args : {std::vector<std::string>{"keygen", "k"},
                                        std::vector<std::string>{"keygen", "--json", "k"}}) {
    auto r = runWith([] { ::dup2(::open("/dev/full", O_WRONLY), 1); }, args, env_);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_THAT(r.err, HasSubstr("Error: "));
  }
}

TEST_F(DiagNode, Logs) {
  // The start-up records are in the node's ring: replayed from 5 minutes back.
  auto two = RunTool({"logs", "-l", "info", "--since", "5 min ago", "--records", "2", addr_}, env_);
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_THAT(two.out, StartsWith("Successfully attached to '" + addr_ +
                                  "'. Log records [>= INFO] are printed below.\n\n"));
  // The first blank line ends the banner; the records start after it.
  std::string body = two.out.substr(two.out.find("\n\n") + 2);
  int records = 0;
  std::istringstream lines(body);
  // A record can span several lines, and its further lines are indented by 26 spaces, so only
  // lines without that indent are counted.
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with(std::string(26, ' '))) ++records;
  EXPECT_EQ(records, 2) << body;

  auto json = RunTool({"logs", "--json", "-l", "info", "--since", "5 min ago", "-n", "2", addr_}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("{"));
  // Records are written with nothing between them, so "}{" shows where the first ends and the
  // second begins; no newline follows the last.
  EXPECT_THAT(json.out, HasSubstr("}{"));
  EXPECT_EQ(json.out.back(), '}');

  // Followed until Ctrl-C, which ends with 0.
  testkit::Ostrel follow;
  follow.Start({"logs", "-q", "-l", "info", "--since", "5 min ago", addr_}, envPairs());
  constexpr std::string_view kStartUp = "WARN  No redundancy enforced during writes.";
  // Waits at most 200 times 50 ms, about 10 seconds. Running out of time is not reported here but
  // by the check that follows the loop.
  for (int i = 0; i < 200 && follow.Stdout().find(kStartUp) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(follow.Stdout(), HasSubstr(kStartUp));
  EXPECT_THAT(follow.Stdout(), Not(HasSubstr("Successfully attached")));
  auto st = follow.Stop(SIGINT);
  // Exited tells that the tool handled the signal and ended by itself, instead of being killed by
  // it.
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 0) << follow.Stderr();

  // The level, time and trace cases fail on the option's value. 4294967296 is 2 to the 32nd, one
  // more than an unsigned 32-bit number can hold.
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"logs"}, "no host specified"},
      {{"logs", "a", "b"}, "too many arguments"},
      {{"logs", "-l", "loud", addr_}, "invalid level 'loud'"},
      {{"logs", "--since", "5 minutes ago", addr_}, "invalid '--since 5 minutes ago'"},
      {{"logs", "--trace", "4294967296", addr_}, "invalid trace level '4294967296'"},
  };
  for (auto& c : bad) {
    auto r = RunTool(c.args, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.err));
  }
}

TEST_F(DiagNode, PprofStartStatStop) {
  // Only thread and block profiling are asked for, yet the table below also shows CPU and heap as
  // running; mutex stays off and is shown as "-".
  auto start = RunTool({"pprof", "--thread", "all", "--block", "1", addr_}, env_);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "");

  // Without a server argument the host comes from the environment, and the row must still name the
  // node's address.
  auto stat = RunTool({"pprof", "--stat"}, env_);
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_THAT(stat.out, StartsWith("CPU Heap Thread  Block Mutex Date Started Host\n"));
  EXPECT_THAT(stat.out, HasSubstr("  ✔    ✔      ✔      1     - "));
  EXPECT_THAT(stat.out, HasSubstr(" " + addr_ + "\n"));

  testkit::TempDir out;
  // Neither "a" nor "b" exists yet, so stopping has to create the whole path and, inside it, a
  // directory named after the server.
  const std::string dir = out / "a/b";
  auto stop = RunTool({"pprof", "-o", dir, addr_}, env_);
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Profiling results written to: " + dir + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat((dir + "/" + addr_).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::vector<std::string> files = {"cpu.pprof", "heap.pprof", "goroutine.pprof",
                                          "thread.pprof", "block.pprof"};
#else
  // A sanitizer build lacks some profiles (heap samples come from tcmalloc,
  // which it does without): only the CPU profile is sure to be there.
  const std::vector<std::string> files = {"cpu.pprof"};
#endif
  // There is no mutex.pprof in the list, since mutex profiling was not started.
  for (const std::string& f : files) {
    ASSERT_EQ(::stat((dir + "/" + addr_ + "/" + f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0644u) << f;
  }

  // Nothing runs now: stat fails for the one server, with no table.
  auto idle = RunTool({"pprof", "--stat", addr_}, env_);
  EXPECT_EQ(idle.status, 1);
  EXPECT_EQ(idle.out, "");
  EXPECT_THAT(idle.err, HasSubstr("Error: "));
  EXPECT_THAT(idle.err, HasSubstr("profiling not enabled"));

  // The earlier stop ended profiling, so it is started again to give the next stop something to
  // discard.
  ASSERT_EQ(RunTool({"pprof", addr_}, env_).status, 0);
  // With "_" as the output the results are dropped and no path is printed.
  auto discard = RunTool({"pprof", "-o", "_", addr_}, env_);
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.out, "");

  auto both = RunTool({"pprof", "--stat", "-o", dir}, env_);
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.err, HasSubstr("'--stat' and '--output' cannot be used at the same time"));
  auto noPort = RunTool({"pprof", "--stat", "127.0.0.1"}, env_);
  EXPECT_EQ(noPort.status, 1);
  EXPECT_THAT(noPort.err, HasSubstr("Error: invalid server '127.0.0.1': "));
}

// A failed restore makes the node log an ERROR record with its stack; on a
// terminal its frames under the own-source prefix are plain, all others dim.
TEST_F(DiagNode, ErrorRecordFramesOnATerminal) {
  testkit::TempDir work;
  // 8192 equal bytes are not a database, so the node refuses them and logs the error record that
  // the rest of the test reads.
  auto bad = RunTool({"restore", addr_, work.Write("junk.db", std::string(8192, 'j'))}, env_);
  ASSERT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: failed to restore database backup: "));

  const std::string out =
      onTerminal({"logs", "-q", "-l", "error", "--since", "5 min ago", "-n", "1", addr_}, env_);
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << out;
  // Escape code 31 is red and 0 resets it, so the level alone is coloured and the message after it
  // is plain.
  EXPECT_THAT(line, HasSubstr("\x1b[31mERROR\x1b[0m failed to"));
  int own = 0, frames = 0;
  const std::string pad(26, ' ');
  while (std::getline(lines, line)) {
    ASSERT_THAT(line, StartsWith(pad)) << out;
    // The padding comes before any escape, so it is cut off first; otherwise neither test below
    // would see the start of the frame.
    const std::string frame = line.substr(pad.size());
    ++frames;
    if (frame.starts_with(kOwnSourcePrefix)) {
      ++own;
      EXPECT_THAT(frame, Not(HasSubstr("\x1b["))) << frame;
    } else {
      EXPECT_THAT(frame, StartsWith("\x1b[2m")) << frame;
    }
  }
  EXPECT_GT(frames, 0) << out;
  // A dimmed own frame would begin with an escape and pass through the else branch, so this count
  // is what shows that own frames really stay plain.
  EXPECT_GT(own, 0) << out;
}

// Servers are handled in sorted order; one that fails gives its error line
// while the others still answer.
TEST_F(DiagNode, PprofWithFailingServers) {
  testkit::StandIn a, b;
  for (auto* s : {&a, &b})
    s->Route("", "/v1/debug/pprof", testkit::Reply{500, R"({"message":"no profiler here"})"});
  std::vector<std::string> failing = {a.Addr(), b.Addr()};
  // Sorted as strings, which gives the order in which the error lines are expected.
  std::sort(failing.begin(), failing.end());

  // The failing servers are named in reverse with the good node between them, so the expected
  // output can only come from sorting, and the first failure must not stop the others.
  auto start = RunTool({"pprof", "-k", failing[1], addr_, failing[0]}, env_);
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "Error: \"" + failing[0] + "\": no profiler here\nError: \"" + failing[1] +
                           "\": no profiler here\n");

  auto stat = RunTool({"pprof", "-k", "--stat", failing[1], addr_}, env_);
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(stat.err, "Error: \"" + failing[1] + "\": no profiler here\n");
  std::istringstream rows(stat.out);
  std::vector<std::string> table;
  for (std::string l; std::getline(rows, l);) table.push_back(l);
  // One header and one row: the failing server gets an error line but no row in the table.
  ASSERT_EQ(table.size(), 2u) << stat.out;
  EXPECT_THAT(table[1], ::testing::EndsWith(" " + addr_));

  // The first call started profiling on the good node in spite of the two failures, so stopping it
  // works here and a single error line remains.
  auto stop = RunTool({"pprof", "-k", "-o", "_", addr_, failing[0]}, env_);
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "Error: \"" + failing[0] + "\": no profiler here\n");
}

// A backup of either form, restored onto the node, brings back the state it
// holds: an enclave made before it stays, one made after it is gone.
TEST_F(DiagNode, BackupThenRestore) {
  testkit::TempDir work;
  // Both forms run against the same node. The second pass can create "after" again because the
  // restore of the first pass removed it.
  for (std::string compress : {"gzip", "off"}) {
    SCOPED_TRACE(compress);
    const std::string file = work / ("backup-" + compress);
    auto b = RunTool({"backup", "--compress", compress, file}, env_);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "Successfully created database backup: '" + file + "'\n");
    // 1f 8b are the bytes that open a gzip stream, so this shows that "off" really writes the
    // backup uncompressed.
    EXPECT_EQ(testkit::ReadFile(file).starts_with("\x1f\x8b"), compress == "gzip");

    ASSERT_FALSE(client_->CreateEnclave(ctx(), {"after"}));
    // Proves that the enclave existed before the restore, so its absence afterwards is the work of
    // the restore.
    ASSERT_EQ(RunTool({"stat-enclave", "after"}, env_).status, 0);
    auto r = RunTool({"restore", addr_, file}, env_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(RunTool({"stat-enclave", "e"}, env_).status, 0);
    auto gone = RunTool({"stat-enclave", "after"}, env_);
    EXPECT_EQ(gone.status, 1) << gone.out;
  }
}

}  // namespace
}  // namespace ostrel::cmd
