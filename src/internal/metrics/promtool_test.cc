// Checks the exposition with the Prometheus tools when they are installed: the
// text as it is with the OpenMetrics parser of "promtool tsdb
// create-blocks-from openmetrics", and its classic-format form with the linter
// of "promtool check metrics" (which reads only the classic format).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/metrics/metrics.h"

namespace ostrel::internal::metrics {
namespace {

namespace fs = std::filesystem;

std::string findPromtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path p = fs::path(d) / "promtool";
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Every family with a few series; label values that need escaping included.
std::unique_ptr<Metrics> sampleMetrics() {
  auto r = Metrics::New();
  EXPECT_TRUE(r);
  std::unique_ptr<Metrics> m = std::move(*r);
  for (const char* io : {"in", "out"}) {
    m->ConnTotal->With({io}).Add(7);
    m->ConnDuration->With({io}).Observe(0.25);
    m->ConnDuration->With({io}).Observe(4000);
    m->ConnOpen->With({io}).Set(2);
  }
  for (const char* io : {"recv", "send"}) m->ConnBytes->With({io}).Add(123456);
  for (const char* api : {"/v1/kms", "/v1/db", "odd \"api\" \\ name\n"}) {
    m->ReqBytes->With({"recv", api}).Add(1000);
    m->ReqBytes->With({"send", api}).Add(2000);
    m->ReqTotal->With({api, "200"}).Inc();
    m->ReqTotal->With({api, "0"}).Inc();
    m->ReqInFlight->With({api}).Inc();
    m->ReqCanceled->With({api}).Inc();
    m->ReqTimeout->With({api}).Inc();
    m->ReqDuration->With({api}).Observe(0.0125);
    m->ReqSizes->With({api}).Observe(600000);
    m->RespSizes->With({api}).Observe(0);
  }
  for (const char* io : {"recv", "send"}) {
    const char* api = "/v1/rpc/replicate";
    m->RPCReqBytes->With({io, api}).Add(42);
    m->RPCReqTotal->With({io, api, "200"}).Inc();
    m->RPCReqCanceled->With({io, api}).Inc();
    m->RPCReqTimeout->With({io, api}).Inc();
    m->RPCReqDuration->With({io, api}).Observe(0.5);
    m->RPCReqSizes->With({io, api}).Observe(524288);
    m->RPCRespSizes->With({io, api}).Observe(1e9);
    m->ConsHeartbeats->With({io}).Add(3);
  }
  m->ConsElections->With({"won"}).Inc();
  m->ConsElections->With({"lost"}).Add(2);
  m->ConsLeaderStepdown->With({}).Inc();
  m->ConsLeaderlessDuration->With({}).Set(1.5);
  m->TLSCertificateExpiry->With({}).Set(1893456000);
  return m;
}

// The classic text format of the same families: no UNIT, no EOF and no
// _created samples; an info family is a gauge named with "_info", a counter
// family is named with "_total".
std::string toClassic(const std::string& om) {
  std::istringstream in(om);
  std::ostringstream out;
  std::regex meta(R"(# (TYPE|HELP) (\S+) (.*))");
  std::map<std::string, std::string> rename;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (l.starts_with("# UNIT ") || l == "# EOF") continue;
    if (std::regex_match(l, m, meta)) {
      std::string name = m[2], rest = m[3];
      if (m[1] == "TYPE") {
        if (rest == "info")
          rename[name] = name + "_info", rest = "gauge";
        else if (rest == "counter")
          rename[name] = name + "_total";
        else
          rename[name] = name;
      }
      out << "# " << m[1] << " " << rename[name] << " " << rest << "\n";
      continue;
    }
    if (std::regex_search(l, std::regex(R"(^\w+_created[{ ])"))) continue;
    out << l << "\n";
  }
  return out.str();
}

// The OpenMetrics text with a timestamp on every sample, which the importer
// requires.
std::string withTimestamps(const std::string& om) {
  std::istringstream in(om);
  std::ostringstream out;
  for (std::string l; std::getline(in, l);)
    out << l << (l.starts_with("#") ? "" : " 1700000000") << "\n";
  return out.str();
}

class Promtool : public testing::Test {
 protected:
  void SetUp() override {
    promtool_ = findPromtool();
    if (promtool_.empty()) GTEST_SKIP() << "promtool is not installed";
    char tmpl[] = "/tmp/metrics-promtool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Runs a shell command; returns its exit status and leaves its output in
  // output_.
  int run(const std::string& cmd) {
    fs::path log = dir_ / "out.txt";
    int rc = std::system((cmd + " >" + log.string() + " 2>&1").c_str());
    std::ifstream f(log);
    output_.assign(std::istreambuf_iterator<char>(f), {});
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }

  std::string promtool_;
  fs::path dir_;
  std::string output_;
};

TEST_F(Promtool, OpenMetricsParserReadsTheWholeExposition) {
  std::string om = sampleMetrics()->Exposition();
  fs::path in = write("metrics.om", withTimestamps(om));
  EXPECT_EQ(run(promtool_ + " tsdb create-blocks-from openmetrics " + in.string() + " " +
                (dir_ / "blocks").string()),
            0)
      << output_ << "\n"
      << om;
}

TEST_F(Promtool, ParserRefusesABrokenExposition) {
  // The check above is only worth something if the parser can fail.
  std::string om = sampleMetrics()->Exposition();
  std::string broken =
      std::regex_replace(om, std::regex("# UNIT http_bytes bytes"), "# UNIT http_bytes seconds");
  fs::path in = write("broken.om", withTimestamps(broken));
  EXPECT_NE(run(promtool_ + " tsdb create-blocks-from openmetrics " + in.string() + " " +
                (dir_ / "blocks").string()),
            0);
}

TEST_F(Promtool, CheckMetricsLintsTheFamilies) {
  std::string om = sampleMetrics()->Exposition();
  fs::path in = write("metrics.prom", toClassic(om));
  EXPECT_EQ(run(promtool_ + " check metrics <" + in.string()), 0) << output_ << "\n"
                                                                  << toClassic(om);
}

}  // namespace
}  // namespace ostrel::internal::metrics
