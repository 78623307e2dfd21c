// The log stream over HTTPS: levels and formats of GET, the binary stream of
// POST with replay and filters, the handler list after a hang-up, and streams
// that outlive every route time limit.
#include "kms/log_handler.h"

#include <boost/endian/conversion.hpp>

#include "internal/log/fakes_test.h"
#include "internal/log/log.h"
#include "kms/operator_fixture_test.h"
#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::kms {
namespace {

namespace log = internal::log;
namespace http = testing::http;
using namespace std::chrono_literals;
using testing::Stream;
using testing::http::field;
using testing::http::verb;

// Size of the default logger's handler list, with a missing list counted as 0. The tests use it to
// see streams join and leave.
size_t handlers() {
  auto list = log::Default().Handler()->Load();
  return list ? list->size() : 0;
}

// Waits until the default logger holds n handlers.
bool handlersBecome(size_t n) {
  // Polls for up to 1000 times 10 ms, about ten seconds, because streams join and leave on the
  // server's threads and not in the test's own call. The count must match exactly.
  for (int i = 0; i < 1000; ++i) {
    if (handlers() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Splits a binary stream into its records, each a 4-byte big-endian length followed by that many
// bytes of protobuf.
std::vector<varrok::kms::LogRecord> records(std::string_view body) {
  std::vector<varrok::kms::LogRecord> out;
  while (body.size() >= 4) {
    uint32_t n = boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(body.data()));
    // The last record may have arrived only in part. With a length of 8 and 10 bytes present, 12
    // are needed, so it is left for a later call with more data.
    if (body.size() < 4 + n) break;
    varrok::kms::LogRecord r;
    EXPECT_TRUE(r.ParseFromArray(body.data() + 4, static_cast<int>(n)));
    out.push_back(std::move(r));
    body.remove_prefix(4 + n);
  }
  return out;
}

std::vector<std::string> messages(std::string_view body) {
  std::vector<std::string> out;
  for (const auto& r : records(body)) out.push_back(r.message());
  return out;
}

// Reads until a whole record with this message has arrived. The message
// comes before the record's frames, which may still be on their way when the
// text is already there.
bool waitForRecord(Stream& s, std::string_view message) {
  // Parses the whole body again after each growth, and gives up when the wait for at least one
  // more byte fails.
  for (;;) {
    for (const auto& r : records(s.Body()))
      if (r.message() == message) return true;
    if (!s.WaitForSize(s.Body().size() + 1)) return false;
  }
}

// A node whose default logger starts with known contents. Tests open streams, log from the test
// process itself, which is also the node's, and compare the handler count with base_.
class LogStream : public testing::OperatorNode {
 protected:
  void SetUp() override {
    OperatorNode::SetUp();
    log::Default().SetRecords({}, 256);
    // Something must want the records, or the ring does not keep them.
    keeper_ = std::make_shared<log::testing::RecordingHandler>();
    // Records logged before a stream opens are what the replay test asks for, so this handler must
    // be in place before the tests log.
    log::Default().Add(keeper_);
    start();
    // Taken after the start, so it covers keeper_ and whatever else is registered by then; only
    // streams opened by a test come on top.
    base_ = handlers();
  }
  void TearDown() override {
    // The node is torn down before keeper_ leaves, so the logger keeps a handler while the node
    // shuts down.
    OperatorNode::TearDown();
    log::Default().Remove(keeper_.get());
  }

  // Opens a stream and waits until it has joined the logger.
  std::unique_ptr<Stream> open(http::request<http::string_body> req, bool subscribes = true) {
    auto s = std::make_unique<Stream>(admin());
    // Counted before the request is sent, since the handler may join at any moment afterwards.
    // Waiting for one more ensures that what the test logs next reaches the stream; no other
    // stream may join or leave meanwhile.
    size_t before = handlers();
    EXPECT_TRUE(s->Open(port_, std::move(req)));
    if (subscribes) {
      EXPECT_TRUE(handlersBecome(before + 1));
    }
    return s;
  }
  http::request<http::string_body> get(std::string target, std::string accept = "") {
    http::request<http::string_body> r(verb::get, target, 11);
    // An empty accept leaves the field out altogether, which the handler answers with text.
    if (!accept.empty()) r.set(field::accept, accept);
    return r;
  }
  http::request<http::string_body> post(const varrok::kms::LogRequest& msg) {
    http::request<http::string_body> r(verb::post, "/v1/debug/log", 11);
    r.set(field::content_type, "application/octet-stream");
    r.set(field::accept, "application/octet-stream");
    r.body() = msg.SerializeAsString();
    return r;
  }

  // Shared with the default logger from SetUp to TearDown, where it is removed by its address.
  std::shared_ptr<log::testing::RecordingHandler> keeper_;
  // The handler count with no stream open.
  size_t base_ = 0;
};

// Logs the same five messages to each stream and checks which of them arrive. An absent and an
// empty level must both give info and above, and the level's case must not matter.
TEST_F(LogStream, GetLevelsAndFormats) {
  struct Case {
    std::string target, accept, contentType;
    std::vector<std::string> want, notWant;
  } cases[] = {
      {"/v1/debug/log?level=WARN",
       "",
       "text/plain",
       {"WARN  get-warn", "ERROR get-error"},
       {"get-info"}},
      {"/v1/debug/log", "", "text/plain", {"INFO  get-info", "WARN  get-warn"}, {"get-debug"}},
      {"/v1/debug/log?level=", "", "text/plain", {"INFO  get-info"}, {"get-debug"}},
      {"/v1/debug/log?level=debug", "", "text/plain", {"DEBUG get-debug"}, {}},
      {"/v1/debug/log?level=error",
       "application/json",
       "application/x-ndjson",
       {R"("message":"get-error")", "}\n"},
       {"get-warn"}},
      {"/v1/debug/log",
       "application/x-ndjson",
       "application/x-ndjson",
       {R"("message":"get-info")"},
       {}},
      // Not exactly one of the two JSON types: text.
      {"/v1/debug/log", "application/json, text/plain", "text/plain", {"INFO  get-info"}, {}},
  };
  for (const Case& c : cases) {
    auto s = open(get(c.target, c.accept));
    EXPECT_EQ(s->Status(), 200) << c.target;
    EXPECT_EQ(s->Header()[field::content_type], c.contentType) << c.target;
    log::Debug("get-debug");
    log::Info("get-info");
    log::Warn("get-warn");
    log::Error("get-error");
    // An error passes each level used here, so once this last message has arrived, an earlier one
    // that is still absent was dropped and not merely late.
    log::Error("get-end");
    ASSERT_TRUE(s->WaitFor("get-end")) << c.target << s->Body();
    for (const auto& w : c.want)
      EXPECT_NE(s->Body().find(w), std::string::npos) << c.target << ": " << w << "\n" << s->Body();
    for (const auto& w : c.notWant)
      EXPECT_EQ(s->Body().find(w), std::string::npos) << c.target << ": " << w;
    s->Close();
    // The next round's open counts handlers first, so the old stream must be gone or its leaving
    // would hide the new one joining.
    ASSERT_TRUE(handlersBecome(base_)) << c.target;
  }
}

// Each request must be refused with a plain reply before any stream starts. The levels are echoed
// after URL decoding but with their case kept: Trace%21 comes back as Trace!.
TEST_F(LogStream, Refusals) {
  struct Case {
    const char* name;
    testing::ClientOptions who;
    verb method;
    std::string target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"not the administrator", stranger(), verb::get, "/v1/debug/log", "", 403,
       R"({"Message":"access denied: insufficient permissions"})"},
      {"a peer", peer(), verb::get, "/v1/debug/log", "", 403,
       R"({"Message":"access denied: insufficient permissions"})"},
      {"unknown level", admin(), verb::get, "/v1/debug/log?level=trace", "", 400,
       R"({"Message":"invalid log level 'trace'"})"},
      {"level as sent", admin(), verb::get, "/v1/debug/log?level=Trace%21", "", 400,
       R"({"Message":"invalid log level 'Trace!'"})"},
      {"delete", admin(), verb::delete_, "/v1/debug/log", "", 405,
       R"({"Message":"invalid HTTP method 'DELETE' for route"})"},
      {"body over the limit", admin(), verb::post, "/v1/debug/log", std::string(1025, 'x'), 413,
       R"({"Message":"request body exceeds request body limit"})"},
      {"body not a request", admin(), verb::post, "/v1/debug/log", "{not json", 400, ""},
  };
  for (const Case& c : cases) {
    auto r = call(c.who, c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name;
    // An empty reply in the table means that only the status is checked, as for the text of a
    // parse error.
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body(), c.reply) << c.name;
    }
    if (c.status == 405) {
      std::vector<std::string> accept;
      // The 405 reply names the allowed methods in repeated Accept fields. Fields of one name sit
      // next to each other in the container, so the walk ends at the first different name.
      for (auto it = r->find(field::accept); it != r->end() && it->name() == field::accept; ++it)
        accept.emplace_back(it->value());
      EXPECT_EQ(accept, (std::vector<std::string>{"GET", "POST"}));
    }
  }
  // A refused request must not leave a handler behind.
  EXPECT_EQ(handlers(), base_);
}

// Of the four early records, replay-info is below the level, Replay-upper differs in case and
// other-error lacks the text, so only replay-warn is replayed. The live records pass through the
// same level and filter, which leaves replay-end.
TEST_F(LogStream, PostReplaysAndFilters) {
  log::Info("replay-info");
  log::Warn("replay-warn");
  log::Error("Replay-upper");
  log::Error("other-error");

  varrok::kms::LogRequest msg;
  msg.set_level(log::LevelWarn);
  msg.set_message("replay");
  // One hour back puts every record this test has logged inside the replay range.
  msg.mutable_since()->set_seconds(base::Time::Now().UnixSeconds() - 3600);
  auto s = open(post(msg));
  EXPECT_EQ(s->Status(), 200);
  EXPECT_EQ(s->Header()[field::content_type], "application/octet-stream");
  log::Info("replay-info-new");
  log::Error("other-new");
  log::Error("replay-end");
  ASSERT_TRUE(waitForRecord(*s, "replay-end"));
  EXPECT_EQ(messages(s->Body()), (std::vector<std::string>{"replay-warn", "replay-end"}));
  // The request asked for no trace level: level 0, so these carry frames.
  auto recs = records(s->Body());
  EXPECT_FALSE(recs.back().trace().empty());
  EXPECT_EQ(recs.back().level(), log::LevelError);
}

// A start one hour ahead and an absent start must both give live records only, so before-request
// may not appear in either stream.
TEST_F(LogStream, PostWithoutReplay) {
  log::Warn("before-request");
  varrok::kms::LogRequest future, unset;
  future.mutable_since()->set_seconds(base::Time::Now().UnixSeconds() + 3600);
  // A trace level above error is one that no record logged here reaches, so the records of this
  // request must come without frames.
  future.set_tracelevel(log::LevelError + 1);
  for (const auto* msg : {&future, &unset}) {
    auto s = open(post(*msg));
    log::Warn("after-request");
    ASSERT_TRUE(waitForRecord(*s, "after-request"));
    EXPECT_EQ(messages(s->Body()), std::vector<std::string>{"after-request"});
    if (msg == &future) {
      EXPECT_TRUE(records(s->Body())[0].trace().empty());
    }
    s->Close();
    ASSERT_TRUE(handlersBecome(base_));
  }
}

// Two streams in different formats get the same record, and ending one must not disturb the other.
TEST_F(LogStream, TwoStreamsAndHangUps) {
  auto a = open(get("/v1/debug/log"));
  auto b = open(get("/v1/debug/log", "application/json"));
  ASSERT_EQ(handlers(), base_ + 2);
  log::Warn("both-see-this");
  ASSERT_TRUE(a->WaitFor("both-see-this"));
  ASSERT_TRUE(b->WaitFor("both-see-this"));
  a->Close();
  // Nothing is logged between the hang-up and this wait, so the handler has to notice the closed
  // connection by itself and not through a failed write.
  ASSERT_TRUE(handlersBecome(base_ + 1));
  log::Warn("only-b");
  ASSERT_TRUE(b->WaitFor("only-b"));
  b->Close();
  ASSERT_TRUE(handlersBecome(base_));
}

// The stream is idle when the node stops, so the end of the request's context has to wake its
// handler. The count is compared without polling: the handler must already have left by the time
// the stream has been read to its end.
TEST_F(LogStream, EndsWithTheNode) {
  auto s = open(get("/v1/debug/log"));
  stop();
  s->ReadAll();  // the node cut the stream
  EXPECT_EQ(handlers(), base_);
}

// Longer than the longest route limit (30 s): no deadline cuts a quiet stream.
TEST_F(LogStream, QuietStreamOutlivesRouteLimits) {
  auto s = open(get("/v1/debug/log"));
  // The test logs nothing during the wait, so it sends no record that could keep the connection
  // active.
  std::this_thread::sleep_for(31s);
  log::Warn("still-here");
  ASSERT_TRUE(s->WaitFor("still-here"));
}

}  // namespace
}  // namespace ostrel::kms
