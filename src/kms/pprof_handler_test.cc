// Profiling runs over HTTPS: the query rules, the two states, the archive's
// entries in order, and contention samples of the cluster-state lock.
#include "kms/pprof_handler.h"

#include <archive.h>
#include <archive_entry.h>
#include <google/protobuf/util/json_util.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "hsm/key.h"
#include "internal/pprof/threads.h"
#include "internal/sys/process.h"
#include "internal/sys/stack.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "internal/testkit/tools.h"
#include "kms/operator_fixture_test.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

using namespace std::chrono_literals;
using testing::http::field;
using testing::http::verb;

// One archive member as read back. The format is libarchive's code for the archive's format, and
// the mode holds the permission bits alone, since it comes from archive_entry_perm.
struct entry {
  std::string name, data;
  int format = 0;
  int mode = 0;
};

// The archive read back with libarchive.
std::vector<entry> readArchive(const std::string& gz) {
  std::vector<entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The reader works on the bytes of gz in place, so the string has to stay alive and unchanged
  // until archive_read_free.
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e;
  // The loop ends at the first result other than ARCHIVE_OK, so a damaged header ends it just as
  // the end of the archive does. What follows is then missing from the result, and the callers'
  // comparison of entry names fails.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    entry x;
    x.name = archive_entry_pathname(e);
    x.format = archive_format(a);
    x.mode = archive_entry_perm(e);
    // archive_read_data fills a buffer the caller provides, so the string first grows to the size
    // the header gives. Comparing the returned count with that size catches an entry whose data is
    // shorter than announced.
    x.data.resize(static_cast<size_t>(archive_entry_size(e)));
    if (!x.data.empty()) {
      EXPECT_EQ(archive_read_data(a, x.data.data(), x.data.size()),
                static_cast<la_ssize_t>(x.data.size()));
    }
    out.push_back(std::move(x));
  }
  // Filter 0 would be the "none" filter for a plain tar stream, so this proves that the bytes were
  // really compressed. It has to be asked before the reader is freed.
  EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(a);
  return out;
}

// Keeps the order of the archive, so comparing the result with a list checks the sequence of the
// entries as well as their presence.
std::vector<std::string> names(const std::vector<entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}

// Runs a shell command; its exit status and output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  // The redirection joins stderr to the captured output, so that a failing expectation can print
  // the tool's own error message. It applies to the last command of the string; the callers here
  // pass a single command.
  const int rc = internal::testkit::RunCommand(cmd + " 2>&1", &out);
  return {rc, out};
}

// "command -v" exits with 0 only when the shell finds the tool, so its absence leads to a skipped
// check and not to a failed one.
bool havePprof() { return run("command -v google-pprof").first == 0; }

// Runs a node inside the test process and drives its profiling route as the administrator. post
// starts a run and stopRun ends it and unpacks the answer.
class Profiling : public testing::OperatorNode {
 protected:
  void SetUp() override {
    OperatorNode::SetUp();
    // A new thread inherits the signal mask of its creator. The node therefore has to start before
    // the signals are blocked below; in the reverse order its threads would block them too and the
    // profilers would not reach them.
    start();
    // The node's threads take the profilers' signals; this one, whose socket
    // reads have timeouts that a signal cuts short, and those it starts do not.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, internal::pprof::StackSignal());
    sigaddset(&set, SIGPROF);
    // The previous mask goes to old_ for TearDown. Without restoring it, the next test in this
    // process would start its node with both signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  void TearDown() override {
    // Sets the whole saved mask instead of unblocking the two signals, so a signal that was
    // already blocked before SetUp stays blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    OperatorNode::TearDown();
  }
  sigset_t old_;
  // The query is appended as it is and has to bring its own "?". The result is the HTTP status, or
  // -1 when no response came, in which case body keeps its old content.
  int post(const std::string& query, std::string* body = nullptr) {
    auto r = call(admin(), verb::post, "/v1/debug/pprof" + query);
    if (!r) return -1;
    if (body) *body = r->body();
    return r->result_int();
  }
  // Ends the run and returns the archive's entries, or an empty list when no response came. The
  // expectations do not stop the test, so callers check the names or the size before they index
  // into the result.
  std::vector<entry> stopRun() {
    auto r = call(admin(), verb::delete_, "/v1/debug/pprof");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->result_int(), 200) << r->body();
    EXPECT_EQ((*r)[field::content_encoding], "gzip");
    EXPECT_EQ((*r)[field::content_type], "application/octet-stream");
    return readArchive(r->body());
  }
};

TEST_F(Profiling, RefusalsAndStates) {
  struct Case {
    const char* name;
    testing::ClientOptions who;
    verb method;
    std::string target;
    int status;
    std::string reply;
  };
  // None of these cases starts a run: the only POST comes from the stranger. That POST would be
  // valid from the administrator, so its 403 comes from the identity alone.
  const Case idle[] = {
      {"stranger", stranger(), verb::post, "/v1/debug/pprof", 403,
       R"({"Message":"access denied: insufficient permissions"})"},
      {"put", admin(), verb::put, "/v1/debug/pprof", 405,
       R"({"Message":"invalid HTTP method 'PUT' for route"})"},
      {"get when idle", admin(), verb::get, "/v1/debug/pprof", 409,
       R"({"Message":"profiling not enabled"})"},
      {"delete when idle", admin(), verb::delete_, "/v1/debug/pprof", 409,
       R"({"Message":"profiling not enabled"})"},
  };
  for (const Case& c : idle) {
    auto r = call(c.who, c.method, c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name;
    EXPECT_EQ(r->body(), c.reply) << c.name;
    if (c.status == 405) {
      std::vector<std::string> accept;
      // Fields of the same name lie next to each other in the response, so walking on from the
      // first one until the name changes collects the methods in the order sent, one field for
      // each method.
      for (auto it = r->find(field::accept); it != r->end() && it->name() == field::accept; ++it)
        accept.emplace_back(it->value());
      EXPECT_EQ(accept, (std::vector<std::string>{"GET", "POST", "DELETE"}));
    }
  }

  // The reply has to quote the decoded value and the parameter's name, which is why both stand
  // beside the query: "?block=" is reported with the empty value ''.
  struct Bad {
    std::string query, value, param;
  } bad[] = {
      {"?cpu=yes", "yes", "cpu"},
      {"?heap=1", "1", "heap"},
      {"?thread=none", "none", "thread"},
      {"?block=-1", "-1", "block"},
      {"?mutex=4294967296", "4294967296", "mutex"},
      {"?block=", "", "block"},
  };
  // The bad queries are sent once while idle and once during a run. Both passes expect 400, so the
  // parameters are judged before the state; otherwise the second pass would get 409.
  for (int running = 0; running < 2; ++running) {
    for (const Bad& b : bad) {
      std::string body;
      EXPECT_EQ(post(b.query, &body), 400) << b.query;
      EXPECT_EQ(body, R"({"Message":"invalid argument ')" + b.value + "' for '" + b.param +
                          R"(' query parameter"})");
    }
    if (!running) {
      // Starts the run between the two passes. It also covers accepted edge values: "FALSE" and
      // "False" for a boolean, and 4294967295, the largest uint32_t, where 4294967296 above is one
      // too many.
      ASSERT_EQ(post("?cpu=FALSE&heap=False&mutex=4294967295"), 200);
    }
  }
  std::string body;
  // An empty query is valid, so the run in progress is the only ground for this refusal. It also
  // shows that the rejected queries of the second pass did not end the run.
  EXPECT_EQ(post("", &body), 409);
  EXPECT_EQ(body, R"({"Message":"profiling already enabled"})");
  auto es = stopRun();
  // With CPU and heap switched off, the goroutine profile remains by default and comes as a pair,
  // base first. The mutex entry is there because its rate was not zero, and no block entry appears
  // because none was asked for.
  EXPECT_EQ(names(es),
            (std::vector<std::string>{"goroutine_base.pprof", "goroutine.pprof", "mutex.pprof"}));
  // The 409 shows that DELETE brought the handler back to the idle state.
  auto r = call(admin(), verb::get, "/v1/debug/pprof");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 409);
}

TEST_F(Profiling, DefaultRun) {
  ASSERT_EQ(post(""), 200);
  auto r = call(admin(), verb::get, "/v1/debug/pprof");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200);
  varrok::kms::ProfileStatusResponse st;
  // This request names no Accept field and is answered in JSON; ThreadsAndBlocks asks for the same
  // message in binary form.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r->body(), &st).ok()) << r->body();
  EXPECT_TRUE(st.cpu() && st.heap() && st.goroutine());
  EXPECT_FALSE(st.thread());
  EXPECT_EQ(st.blockrate(), 0u);
  // A timestamp that was never set reads as 0 seconds, so a positive value shows that the start
  // was recorded.
  EXPECT_GT(st.started().seconds(), 0);

  auto es = stopRun();
#ifdef OSTREL_TCMALLOC
  EXPECT_EQ(names(es), (std::vector<std::string>{"cpu.pprof", "heap_base.pprof", "heap.pprof",
                                                 "goroutine_base.pprof", "goroutine.pprof"}));
#else
  // The archive ends at the failing heap entry: the goroutine entries that would follow are
  // missing too, although they were on. The status is still 200, and the part already written
  // reads as a complete archive.
  EXPECT_EQ(names(es), std::vector<std::string>{"cpu.pprof"});  // the heap entry fails
#endif
  for (const auto& e : es) {
    EXPECT_EQ(e.format, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE) << e.name;
    EXPECT_EQ(e.mode, 0644) << e.name;
  }
  // Only the full archive has the positions used below, 1 for heap_base.pprof and 4 for
  // goroutine.pprof. With the single CPU entry they would be out of range.
  if (es.size() == 5) {
    // Without TCMALLOC_SAMPLE_PARAMETER in this process: a profile saying it
    // holds no sample (the process test reads real ones).
    EXPECT_NE(es[1].data.find("heap profile"), std::string::npos) << es[1].data.substr(0, 300);
    // Every thread, this test's own among them, named and symbolized.
    EXPECT_NE(es[4].data.find("ostrel::kms::pprofHandler::stop"), std::string::npos) << es[4].data;
    EXPECT_NE(es[4].data.find("thread "), std::string::npos);
  }
}

TEST_F(Profiling, ThreadsAndBlocks) {
  // thread=os replaces the goroutine profile by the one of the OS threads, as the status and the
  // entry names below confirm.
  ASSERT_EQ(post("?cpu=false&heap=false&thread=os&block=1"), 200);
  auto r = call(admin(), verb::get, "/v1/debug/pprof", "",
                {{field::accept, "application/octet-stream"}});
  ASSERT_TRUE(r);
  varrok::kms::ProfileStatusResponse st;
  ASSERT_TRUE(st.ParseFromString(r->body()));
  EXPECT_FALSE(st.cpu() || st.heap() || st.goroutine());
  EXPECT_TRUE(st.thread());
  EXPECT_EQ(st.blockrate(), 1u);
  EXPECT_EQ(st.mutexfraction(), 0u);
  auto es = stopRun();
  ASSERT_EQ(names(es),
            (std::vector<std::string>{"thread_base.pprof", "thread.pprof", "block.pprof"}));
  EXPECT_TRUE(es[0].data.starts_with("threads: ")) << es[0].data;
  EXPECT_TRUE(es[2].data.starts_with("--- contention\n")) << es[2].data;
}

// Readiness checks wait for the cluster-state lock that this test holds: both
// contention entries show them.
TEST_F(Profiling, ContentionOnTheClusterStateLock) {
  // The thread profile takes positions 0 and 1 with its base and final entries, so the two
  // contention profiles are at 2 and 3.
  ASSERT_EQ(post("?cpu=false&heap=false&thread=runtime&block=1&mutex=1"), 200);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  // The readers capture done by reference, so they have to be joined before it goes out of scope.
  // Being started by this thread, they inherit its mask with the profilers' signals blocked.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) call({}, verb::get, "/v1/health/ready?write");
    });
  // Each round holds the lock for 5 ms, long enough for requests to queue up behind it, then frees
  // it for 1 ms so that they get through and their waits end. Twenty rounds take about 120 ms.
  for (int i = 0; i < 20; ++i) {
    s_.clusterState().Lock();
    std::this_thread::sleep_for(5ms);
    s_.clusterState().Unlock();
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& t : readers) t.join();
  auto es = stopRun();
  ASSERT_EQ(es.size(), 4u);
  for (size_t i : {2, 3}) {
    const std::string& p = es[i].data;
    // At 1000000000 cycles per second one cycle is a nanosecond, so a wait of 5 ms counts as about
    // 5000000 cycles.
    ASSERT_TRUE(p.starts_with("--- contention\ncycles/second = 1000000000\n")) << p;
    // Symbolized here, where the addresses belong.
    bool lock = false, ready = false;
    std::istringstream lines(p);
    for (std::string line; std::getline(lines, line);) {
      // A sample line carries its addresses after " @ ", and at + 3 steps over those three
      // characters. Lines without the mark, such as the header, are passed over.
      size_t at = line.find(" @ ");
      if (at == std::string::npos) continue;
      std::istringstream pcs(line.substr(at + 3));
      for (std::string pc; pcs >> pc;) {
        // The addresses are return addresses, which point behind the call. One less falls inside
        // the call instruction, so the name is the caller's even when the call is the last
        // instruction of its function.
        const auto& s = internal::sys::Symbolize(std::stoull(pc, nullptr, 16) - 1);
        lock |= s.function == "ostrel::base::RWMutex::RLock";
        ready |= s.function == "ostrel::kms::healthHandler::IsReady";
      }
    }
    // Both flags are gathered over the whole profile, so the two functions need not appear in the
    // same sample.
    EXPECT_TRUE(lock && ready) << es[i].name << "\n" << p.substr(0, 2000);
    if (havePprof()) {
      std::string file = dir_ / es[i].name;
      // The unnamed stream closes at the end of the statement, so the file is complete before the
      // tool opens it.
      std::ofstream(file) << p;
      auto [rc, out] = run("google-pprof --text " + internal::sys::Executable() + " " + file);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find("IsReady"), std::string::npos) << out;
    }
  }
}

// A node process sampling its heap, as the launcher starts it: the pprof tool
// reads its CPU and heap profiles against its executable.
TEST(ProfilingProcess, ProfilesOpenWithThePprofTool) {
  if (!havePprof()) GTEST_SKIP() << "google-pprof is not installed";
#ifndef OSTREL_TCMALLOC
  GTEST_SKIP() << "no heap profiles without tcmalloc";
#endif
  internal::testkit::TempDir dir;
  // The node receives this same key through its environment, so the identity derived here with an
  // empty label is the one it accepts as its administrator.
  auto key = hsm::GenerateKey().value();
  auto admin = testing::clientFor(
      key.PrivateKey(base::Context::Background(), std::span<const uint8_t>()).value());
  internal::testkit::Cert user = internal::testkit::SelfSigned({.CommonName = "kms.example"});
  std::string cert = dir.Write("public.crt", user.CertPEM());
  std::string keyFile = dir.Write("private.key", user.KeyPEM());
  uint16_t port = internal::testkit::FreePort();
  internal::testkit::Ostrel node;
  // tcmalloc takes its sampling interval from the environment: 65536 means about one sample for
  // each 64 KiB allocated.
  node.Start({"--addr", "127.0.0.1:" + std::to_string(port), "--dir", dir / "node", "--cert", cert,
              "--key", keyFile},
             {{"VARROK_KMS_HSM_KEY", key.String()}, {"TCMALLOC_SAMPLE_PARAMETER", "65536"}},
             OSTREL_TESTNODE);
  ASSERT_TRUE(node.WaitForStderr("ostrel_testnode: started")) << node.Stderr();

  auto ask = [&](verb v, const std::string& target) {
    testing::Client c(admin);
    EXPECT_FALSE(c.Connect(port));
    return c.Do(v, target);
  };
  auto r = ask(verb::post, "/v1/debug/pprof");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200) << r->body();
  for (int i = 0; i < 50; ++i) ask(verb::get, "/v1/health/metrics");  // something to sample
  r = ask(verb::delete_, "/v1/debug/pprof");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200);
  auto es = readArchive(r->body());
  ASSERT_EQ(names(es), (std::vector<std::string>{"cpu.pprof", "heap_base.pprof", "heap.pprof",
                                                 "goroutine_base.pprof", "goroutine.pprof"}));
  // Positions 0 and 2 are cpu.pprof and heap.pprof. The addresses belong to the node's process, so
  // the tool gets that executable and not this test's.
  for (size_t i : {0, 2}) {
    std::string file = dir / es[i].name;
    std::ofstream(file, std::ios::binary) << es[i].data;
    auto [rc, out] = run(std::string("google-pprof --text ") + OSTREL_TESTNODE + " " + file);
    EXPECT_EQ(rc, 0) << es[i].name << "\n" << out;
    // Only the heap profile has to name functions of this project; for the CPU profile it is
    // enough that the tool can read it.
    if (i == 2) {
      EXPECT_NE(out.find("ostrel::"), std::string::npos) << out;  // sampled allocations
    }
  }
  EXPECT_TRUE(node.Stop().Exited) << node.Stderr();
}

}  // namespace
}  // namespace ostrel::kms
