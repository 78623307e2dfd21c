// Liveness, readiness, metrics and version over HTTPS, as monitoring meets
// them: with and without a client certificate.
#include "kms/health_handler.h"

#include <google/protobuf/util/json_util.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/sys/binary_info.h"
#include "internal/testkit/net.h"
#include "kms/operator_fixture_test.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {
namespace {

using namespace std::chrono_literals;
using testing::http::field;
using testing::http::verb;

class Health : public testing::OperatorNode {
 protected:
  // Polls for about four seconds (200 tries, 20 ms apart). The shared lock ends with the inner
  // block, so it is not held during the sleep and the node can record a leader meanwhile.
  bool leaderKnown() {
    for (int i = 0; i < 200; ++i) {
      {
        std::shared_lock lock(s_.clusterState());
        if (s_.clusterState().LeaderID() >= 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(Health, LiveAndReady) {
  s_.MinWriteQuorum = 2;  // more than this one-node cluster holds
  start();
  ASSERT_TRUE(leaderKnown());
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/v1/health/live", 200},
      {"/v1/health/ready", 200},
      {"/v1/health/ready?write", 503},  // below the write quorum
      {"/v1/health/ready?x=1&write=no", 503},
  };
  for (const Case& c : cases) {
    for (const auto& who : {testing::ClientOptions{}, admin()}) {  // no certificate, a certificate
      auto r = call(who, verb::get, c.target);
      ASSERT_TRUE(r) << c.target;
      EXPECT_EQ(r->result_int(), c.status) << c.target;
      EXPECT_EQ((*r)[field::cache_control], "no-cache") << c.target;
      EXPECT_TRUE(r->body().empty()) << c.target;
    }
  }
  // The path answers 200 to a GET above, so the 405 here is down to the method alone.
  auto r = call({}, verb::post, "/v1/health/live");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 405);
}

TEST_F(Health, ReadyForWritesNeedsALeader) {
  // The test counts on no leader being found with these two absent_ ports: plain readiness still
  // answers 200, while the "write" query gets 503.
  absent_ = {internal::testkit::FreePort(), internal::testkit::FreePort()};
  start();
  auto r = call({}, verb::get, "/v1/health/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  r = call({}, verb::get, "/v1/health/ready?write");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 503);

  // A leaderless node counts the time since its start.
  std::this_thread::sleep_for(300ms);
  r = call({}, verb::get, "/v1/health/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ((*r)[field::content_type],
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The gauge is set while a metrics request is served, so it is read after the call. The sleep of
  // 300 ms gives the lower bound of 0.3 seconds.
  EXPECT_GE(s_.metrics().ConsLeaderlessDuration->With({}).Value(), 0.3);
  EXPECT_NE(r->body().find("consens_leaderless_duration"), std::string::npos);
}

TEST_F(Health, ReadyForWritesWithALeader) {
  start();
  ASSERT_TRUE(leaderKnown());
  auto r = call({}, verb::get, "/v1/health/ready?write=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  r = call({}, verb::get, "/v1/health/metrics");
  ASSERT_TRUE(r);
  // Exactly 0 and not just small, because Metrics computes no duration while a leader is known.
  EXPECT_EQ(s_.metrics().ConsLeaderlessDuration->With({}).Value(), 0);
  // "# EOF" ends an OpenMetrics text, so finding it last shows that the exposition was written to
  // its end.
  EXPECT_TRUE(r->body().ends_with("# EOF\n")) << r->body().substr(r->body().size() - 40);
}

// What promtool reads of the served text: the OpenMetrics parser of its
// block importer takes it as served (with a timestamp per sample), and its
// linter, which reads only the classic format, takes the classic form.
TEST_F(Health, MetricsPassPromtool) {
  // The shell reports a nonzero status when it finds no promtool, and the test is then skipped
  // instead of failing.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  start();
  auto r = call({}, verb::get, "/v1/health/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result_int(), 200);
  std::ostringstream om, classic;
  std::istringstream in(r->body());
  // Maps a family's name to its name in the classic form. It is filled at the TYPE line, so TYPE
  // has to come before HELP for a family; otherwise the lookup would give an empty name.
  std::map<std::string, std::string> rename;
  std::regex meta(R"(# (TYPE|HELP) (\S+) (.*))");
  for (std::string l; std::getline(in, l);) {
    om << l << (l.starts_with("#") ? "" : " 1700000000") << "\n";
    std::smatch m;
    // These lines are already in the OpenMetrics copy; the classic form leaves them out.
    if (l.starts_with("# UNIT ") || l == "# EOF") continue;
    if (std::regex_match(l, m, meta)) {
      std::string name = m[2], rest = m[3];
      if (m[1] == "TYPE") {
        // In the classic form the declared name must match the samples: "# TYPE x counter" becomes
        // "# TYPE x_total counter". An info family x becomes x_info and is declared a gauge, as
        // the classic format has no info type.
        rename[name] = rest == "info" ? name + "_info" : rest == "counter" ? name + "_total" : name;
        if (rest == "info") rest = "gauge";
      }
      classic << "# " << m[1] << " " << rename[name] << " " << rest << "\n";
    } else if (!std::regex_search(l, std::regex(R"(^\w+_created[{ ])"))) {
      // Samples named *_created are left out, since no family in the classic text declares them.
      classic << l << "\n";
    }
  }
  // Runs a command with both output streams kept in a file, so that a failure can show what
  // promtool said. A command ended by a signal counts as failed too.
  auto check = [&](const std::string& cmd) {
    std::string out = dir_ / "promtool.out";
    int rc = std::system((cmd + " > " + out + " 2>&1").c_str());
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << "\n" << text;
  };
  std::string omFile = dir_ / "metrics.om", classicFile = dir_ / "metrics.txt";
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // promtool reads them.
  std::ofstream(omFile) << om.str();
  std::ofstream(classicFile) << classic.str();
  check("promtool tsdb create-blocks-from openmetrics " + omFile + " " + (dir_ / "blocks"));
  check("promtool check metrics < " + classicFile);
}

TEST_F(Health, Version) {
  start();
  for (const auto& who : {testing::ClientOptions{}, admin()}) {
    auto r = call(who, verb::get, "/version");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result_int(), 200) << r->body();
    varrok::kms::VersionResponse v;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r->body(), &v).ok()) << r->body();
    // The node runs inside the test process, so the test's own binary info is what the answer must
    // contain.
    const auto& [info, err] = internal::sys::ReadBinaryInfo();
    EXPECT_EQ(v.version(), info.Version);
    EXPECT_EQ(v.commit(), info.CommitID);
    EXPECT_EQ(v.host(), "127.0.0.1");  // the Host the client sent
    EXPECT_EQ(v.apiversion(), "");
    EXPECT_EQ(v.fips140(), info.FIPS140);
  }
  // Binary when asked for.
  auto r = call({}, verb::get, "/version", "", {{field::accept, "application/octet-stream"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[field::content_type], "application/octet-stream");
  varrok::kms::VersionResponse v;
  EXPECT_TRUE(v.ParseFromString(r->body()));
  EXPECT_EQ(v.host(), "127.0.0.1");
}

}  // namespace
}  // namespace ostrel::kms
