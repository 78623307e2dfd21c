/*
 * Pins down the metric set of a node through what it exposes: which families exist and in what
 * order, their units, help texts and histogram bounds, and the refresh of the run-time gauges. The
 * tests build a new Metrics through newMetrics, so no series or value passes from one to another.
 * Exposed text is mostly cut into lines and compared line by line, while values and bounds are
 * read straight from the family pointers. A small in-memory writer takes the place of a client
 * where WriteTo is tested.
 */
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::internal::metrics {
namespace {

// std::getline drops the newline and yields nothing after the last one, so a text ending in "#
// EOF\n" has "# EOF" as its last element and not an empty string.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keeps the lines in the order of the text, so that an ElementsAre on the result checks the order
// of the families and not just their presence.
std::vector<std::string> withPrefix(const std::string& s, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines(s))
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

std::unique_ptr<Metrics> newMetrics() {
  auto m = Metrics::New();
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*m);
}

TEST(Metrics, FreshRegistryWritesEveryFamilyInOrder) {
  auto m = newMetrics();
  std::string out = m->Exposition();
  // ElementsAre wants the exact list, so a family that is added, renamed or registered at another
  // place must be changed here too. Families that have no series yet, such as net_conn, are listed
  // as well, because the TYPE line does not depend on a series.
  EXPECT_THAT(
      withPrefix(out, "# TYPE "),
      testing::ElementsAre(
          "# TYPE runtime info", "# TYPE runtime_cpu_time_seconds gauge",
          "# TYPE runtime_cpu_time_user_seconds gauge",
          "# TYPE runtime_cpu_time_idle_seconds gauge", "# TYPE runtime_gc_time_seconds gauge",
          "# TYPE runtime_gc_time_pause_seconds gauge", "# TYPE runtime_gc_cycles gauge",
          "# TYPE runtime_mem_bytes gauge", "# TYPE runtime_mem_heap_bytes gauge",
          "# TYPE runtime_mem_heap_objects gauge", "# TYPE runtime_mem_stack_bytes gauge",
          "# TYPE runtime_threads gauge", "# TYPE runtime_goroutines gauge",
          "# TYPE runtime_goroutines_block_seconds gauge", "# TYPE net_conn counter",
          "# TYPE net_conn_bytes counter", "# TYPE net_conn_duration histogram",
          "# TYPE net_conn_open gauge", "# TYPE http_bytes counter", "# TYPE http_request counter",
          "# TYPE http_request_inflight gauge", "# TYPE http_request_canceled counter",
          "# TYPE http_request_timeout counter", "# TYPE http_request_duration_seconds histogram",
          "# TYPE http_request_size_bytes histogram", "# TYPE http_response_size_bytes histogram",
          "# TYPE rpc_http_bytes counter", "# TYPE rpc_http_request counter",
          "# TYPE rpc_http_request_canceled counter", "# TYPE rpc_http_request_timeout counter",
          "# TYPE rpc_http_request_duration_seconds histogram",
          "# TYPE rpc_http_request_size_bytes histogram",
          "# TYPE rpc_http_response_size_bytes histogram", "# TYPE consens_heartbeats counter",
          "# TYPE consens_elections counter", "# TYPE consens_leader_stepdown counter",
          "# TYPE consens_leaderless_duration_seconds gauge",
          "# TYPE tls_cert_expiry_seconds gauge"));
  // The unit is also the end of the exposed name. Families registered without one write no UNIT
  // line and are absent here, such as runtime_gc_cycles and net_conn_duration.
  EXPECT_THAT(
      withPrefix(out, "# UNIT "),
      testing::ElementsAre(
          "# UNIT runtime_cpu_time_seconds seconds", "# UNIT runtime_cpu_time_user_seconds seconds",
          "# UNIT runtime_cpu_time_idle_seconds seconds", "# UNIT runtime_gc_time_seconds seconds",
          "# UNIT runtime_gc_time_pause_seconds seconds", "# UNIT runtime_mem_bytes bytes",
          "# UNIT runtime_mem_heap_bytes bytes", "# UNIT runtime_mem_stack_bytes bytes",
          "# UNIT runtime_goroutines_block_seconds seconds", "# UNIT http_bytes bytes",
          "# UNIT http_request_duration_seconds seconds", "# UNIT http_request_size_bytes bytes",
          "# UNIT http_response_size_bytes bytes", "# UNIT rpc_http_bytes bytes",
          "# UNIT rpc_http_request_duration_seconds seconds",
          "# UNIT rpc_http_request_size_bytes bytes", "# UNIT rpc_http_response_size_bytes bytes",
          "# UNIT consens_leaderless_duration_seconds seconds",
          "# UNIT tls_cert_expiry_seconds seconds"));
  std::vector<std::string> l = lines(out);
  // An ASSERT and not an EXPECT, since back() on an empty vector is undefined.
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "# EOF");
  // The regex must match the whole line, and ElementsAre allows just one such series. It accepts
  // Linux on amd64 or arm64 with gcc or clang, so a port to another platform has to extend it.
  EXPECT_THAT(
      withPrefix(out, "runtime_info{"),
      testing::ElementsAre(testing::MatchesRegex(
          R"re(runtime_info\{version="[^"]+",os="linux",arch="(amd64|arm64)",compiler="(gcc|clang)-[0-9.]+"\} 1)re")));
  // Families without labels expose their one series from the start.
  EXPECT_THAT(l, testing::Contains("consens_leader_stepdown_total 0"));
  EXPECT_THAT(l, testing::Contains("consens_leaderless_duration_seconds 0"));
  EXPECT_THAT(l, testing::Contains("tls_cert_expiry_seconds 0"));
  // Exposition has refreshed the run-time gauges by now, so this 0 is the value after a refresh
  // and not merely the initial one.
  EXPECT_THAT(l, testing::Contains("runtime_gc_cycles 0"));
}

TEST(Metrics, HelpTextsAndBounds) {
  auto m = newMetrics();
  std::string out = m->Exposition();
  EXPECT_THAT(lines(out), testing::Contains("# HELP http_request_duration_seconds HTTP request "
                                            "processing time. Partitioned by API."));
  EXPECT_THAT(lines(out), testing::Contains("# HELP net_conn_bytes Total number of bytes sent / "
                                            "received over all network connections. Partitioned "
                                            "by IO direction"));
  struct Case {
    Family<Histogram>* f;
    std::vector<double> bounds;
  };
  const std::vector<double> sizes = {1, 256, 512, 1024, 4096, 16384, 65536, 524288, 1048576};
  // The same bounds as for client requests but without 1048576, so the highest finite bound is
  // 524288.
  const std::vector<double> rpcSizes = {1, 256, 512, 1024, 4096, 16384, 65536, 524288};
  const std::vector<double> durations = {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 3, 10};
  // Compares the bounds kept in the descriptor, not the exposed text. The +Inf bucket is therefore
  // missing from the lists: it is implied and not stored.
  for (const Case& c : std::vector<Case>{
           {m->ConnDuration, {0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 3600}},
           {m->ReqDuration, durations},
           {m->RPCReqDuration, durations},
           {m->ReqSizes, sizes},
           {m->RespSizes, sizes},
           {m->RPCReqSizes, rpcSizes},
           {m->RPCRespSizes, rpcSizes},
       })
    EXPECT_EQ(c.f->desc().buckets, c.bounds) << c.f->Exposed();
}

TEST(Metrics, SizeOf600000CountsInTheLastBoundOnlyForClientRequests) {
  auto m = newMetrics();
  // 600000 lies between 524288 and 1048576. The client histogram has a bound for it; the RPC
  // histogram ends at 524288, so there the value shows up in +Inf alone.
  m->ReqSizes->With({"/v1/kms"}).Observe(600000);
  m->RPCReqSizes->With({"recv", "/v1/rpc/replicate"}).Observe(600000);
  std::string out = m->Exposition();
  // Exposed buckets are cumulative, so the client's +Inf line repeats the 1 of the 1048576 line. A
  // superset match leaves room for other lines, among them the _created samples, whose values
  // change from run to run.
  EXPECT_THAT(lines(out),
              testing::IsSupersetOf({
                  "http_request_size_bytes_bucket{api=\"/v1/kms\",le=\"524288.0\"} 0",
                  "http_request_size_bytes_bucket{api=\"/v1/kms\",le=\"1048576.0\"} 1",
                  "http_request_size_bytes_bucket{api=\"/v1/kms\",le=\"+Inf\"} 1",
                  "rpc_http_request_size_bytes_bucket{io=\"recv\",api=\"/v1/rpc/replicate\","
                  "le=\"524288.0\"} 0",
                  "rpc_http_request_size_bytes_bucket{io=\"recv\",api=\"/v1/rpc/replicate\","
                  "le=\"+Inf\"} 1",
              }));
}

TEST(Metrics, RuntimeGaugesAreRefreshed) {
  auto m = newMetrics();
  // Called for its side effect: the text is dropped, but making it refreshes the gauges read
  // below.
  m->Exposition();
  EXPECT_GE(m->Runtime.threads->With({}).Value(), 1);
  EXPECT_GE(m->Runtime.goroutines->With({}).Value(), 1);
  EXPECT_GT(m->Runtime.cpuTime->With({}).Value(), 0);
  EXPECT_GT(m->Runtime.mem->With({}).Value(), 0);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Sanitizers bring allocators of their own, which the C library's
  // statistics do not see.
  EXPECT_GT(m->Runtime.memHeap->With({}).Value(), 0);
#endif
  EXPECT_GT(m->Runtime.memStack->With({}).Value(), 0);
  // Idle time may rightly be zero on a busy machine, so this only rules out a negative value.
  EXPECT_GE(m->Runtime.cpuTimeIdle->With({}).Value(), 0);
}

// Gathers the written bytes in a string or, once fail is set, refuses each write with a fixed
// error and leaves the string as it was.
class Collect : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> data) override {
    if (fail) return base::Error::New("disk full");
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  bool fail = false;
  std::string got;
};

TEST(Metrics, WriteToReturnsTheBytesWrittenOrTheError) {
  auto m = newMetrics();
  Collect w;
  auto n = m->WriteTo(w);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(w.got.size()));
  EXPECT_TRUE(w.got.ends_with("# EOF\n"));
  // The same Metrics and writer are used again, so the flag is the one thing that differs between
  // the write that succeeds and the one that fails.
  w.fail = true;
  auto failed = m->WriteTo(w);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
}

}  // namespace
}  // namespace ostrel::internal::metrics
