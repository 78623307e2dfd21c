/*
 * Registers the program's metric families and renders them as text. New fills the handles of a
 * Metrics object from its registry through one helper that remembers the first error, then stores
 * the runtime information once. The runtime gauges are pulled instead: Exposition calls
 * refreshRuntime to set them just before the registry writes. WriteTo sends that same text to a
 * writer.
 */
#include "internal/metrics/metrics.h"

#include "internal/metrics/runtime.h"

namespace ostrel::internal::metrics {
namespace {

// Bounds must increase, because a histogram finds its bucket by binary search. Each is also
// exposed as an le label, so changing a number changes the series that readers of the metrics see.
const std::vector<double> kConnDurationBounds = {0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 3600};
// A value equal to a bound belongs to it: 0.5 falls in the 0.5 bucket, 0.6 in the 1 bucket and 12
// in +Inf.
const std::vector<double> kDurationBounds = {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 3, 10};
// The bound 1 sets empty and one-byte bodies apart from the rest; a body of 2 bytes already falls
// in the 256 bucket.
const std::vector<double> kSizeBounds = {1, 256, 512, 1024, 4096, 16384, 65536, 524288, 1048576};
// Ends one step earlier than kSizeBounds, so 600000 bytes land in +Inf here but in the 1048576
// bucket there.
const std::vector<double> kRPCSizeBounds = {1, 256, 512, 1024, 4096, 16384, 65536, 524288};

}  // namespace

// Gives the whole set or nothing: on an error the half-filled object is destroyed with m and the
// caller gets the first error alone.
base::Result<std::unique_ptr<Metrics>> Metrics::New() {
  std::unique_ptr<Metrics> m(new Metrics);
  Registry& r = m->registry;
  base::Error err;
  // Keeps the first error; later registrations are skipped.
  auto take = [&err](auto result, auto*& handle) {
    // Handles after the first error stay unassigned; New returns before it uses one.
    if (err) return;
    if (result)
      handle = *result;
    else
      err = result.error();
  };
  // For families without labels or buckets. Having no labels, they get their one series at
  // construction and are exposed from the start.
  auto gauge = [&](const char* name, const char* unit, const char* help, Family<Gauge>*& h) {
    take(r.NewGauge({name, unit, help, {}, {}}), h);
  };
  RuntimeFamilies& rt = m->Runtime;

  take(r.NewInfo({"runtime",
                  "",
                  "Runtime information including runtime version, operating system, CPU "
                  "architecture and compiler toolchain",
                  {"version", "os", "arch", "compiler"},
                  {}}),
       rt.info);
  gauge("runtime_cpu_time", "seconds",
        "Estimated total available CPU time for user code or the runtime.", rt.cpuTime);
  gauge("runtime_cpu_time_user", "seconds",
        "Estimated total CPU time spent running user, non-runtime, code.", rt.cpuTimeUser);
  gauge("runtime_cpu_time_idle", "seconds",
        "Estimated total available CPU time not spent executing any user or runtime code. The "
        "part of 'runtime_cpu_time_total' that was unused",
        rt.cpuTimeIdle);
  gauge("runtime_gc_time", "seconds", "Estimated total CPU time spent performing GC tasks.",
        rt.gcTime);
  gauge("runtime_gc_time_pause", "seconds",
        "Estimated total CPU time spent with the application code paused by the GC.",
        rt.gcTimePause);
  // A gauge although it counts: refreshRuntime sets the figure it has read instead of adding to
  // it.
  gauge("runtime_gc_cycles", "", "Count of all completed GC cycles.", rt.gcCycles);
  gauge("runtime_mem", "bytes",
        "All memory mapped by the runtime into the current process as read-write. Does not "
        "include externally mapped memory, like a mmap file.",
        rt.mem);
  gauge("runtime_mem_heap", "bytes",
        "Memory occupied by the runtime for heap objects. Includes reserved but unused and not "
        "yet freed space.",
        rt.memHeap);
  gauge("runtime_mem_heap_objects", "",
        "Number of objects, live or unswept, occupying heap memory.", rt.memHeapObjects);
  gauge("runtime_mem_stack", "bytes",
        "Memory allocated on all application and runtime OS thread stacks.", rt.memStack);
  gauge("runtime_threads", "",
        "The number of OS threads that can execute user-level code simultaneously.", rt.threads);
  gauge("runtime_goroutines", "", "Number of live tasks (threads) running the program's code.",
        rt.goroutines);
  gauge("runtime_goroutines_block", "seconds",
        "Approximate cumulative time tasks have spent blocked waiting for locks.",
        rt.goroutinesBlock);

  // A labelled family starts without series, so only its metadata lines appear until the first
  // With for some io value. Its samples are named net_conn_total.
  take(r.NewCounter({"net_conn",
                     "",
                     "Network connections established. Partitioned by IO direction.",
                     {"io"},
                     {}}),
       m->ConnTotal);
  // The unit stays empty because the name already ends in bytes; setting it would expose
  // net_conn_bytes_bytes_total.
  take(r.NewCounter({"net_conn_bytes",
                     "",
                     "Total number of bytes sent / received over all network connections. "
                     "Partitioned by IO direction",
                     {"io"},
                     {}}),
       m->ConnBytes);
  take(r.NewHistogram({"net_conn_duration",
                       "",
                       "Network connection lifetime until closed. Partitioned by IO direction.",
                       {"io"},
                       kConnDurationBounds}),
       m->ConnDuration);
  take(r.NewGauge({"net_conn_open",
                   "",
                   "Number of open network connections. Partitioned by IO direction",
                   {"io"},
                   {}}),
       m->ConnOpen);

  // Here the unit does supply the suffix: the samples are named http_bytes_total. Callers pass io
  // before api.
  take(r.NewCounter({"http",
                     "bytes",
                     "Total number of bytes sent to or received from clients. Partitioned by IO "
                     "direction and API.",
                     {"io", "api"},
                     {}}),
       m->ReqBytes);
  take(r.NewCounter({"http_request",
                     "",
                     "HTTP requests received. Partitioned by API and status code.",
                     {"api", "status"},
                     {}}),
       m->ReqTotal);
  take(r.NewGauge({"http_request_inflight",
                   "",
                   "HTTP requests currently in flight. Partitioned by API.",
                   {"api"},
                   {}}),
       m->ReqInFlight);
  take(r.NewCounter({"http_request_canceled",
                     "",
                     "HTTP requests canceled. Partitioned by API.",
                     {"api"},
                     {}}),
       m->ReqCanceled);
  take(r.NewCounter({"http_request_timeout",
                     "",
                     "HTTP requests timed out. Partitioned by API.",
                     {"api"},
                     {}}),
       m->ReqTimeout);
  // Exposed as http_request_duration_seconds with the suffixes _bucket, _count, _sum and _created;
  // the +Inf bucket is added when written.
  take(r.NewHistogram({"http_request_duration",
                       "seconds",
                       "HTTP request processing time. Partitioned by API.",
                       {"api"},
                       kDurationBounds}),
       m->ReqDuration);
  take(r.NewHistogram({"http_request_size",
                       "bytes",
                       "HTTP request body sizes. Partitioned by API.",
                       {"api"},
                       kSizeBounds}),
       m->ReqSizes);
  take(r.NewHistogram({"http_response_size",
                       "bytes",
                       "HTTP response body sizes. Partitioned by API.",
                       {"api"},
                       kSizeBounds}),
       m->RespSizes);

  // The internode families put io first, as a node can be on either side of these calls. With
  // takes values by position, so swapping two would go unnoticed and mislabel the series.
  take(r.NewCounter({"rpc_http",
                     "bytes",
                     "Total number of bytes sent to or received from peer nodes. Partitioned by "
                     "IO direction and API.",
                     {"io", "api"},
                     {}}),
       m->RPCReqBytes);
  take(r.NewCounter({"rpc_http_request",
                     "",
                     "Internode RPC requests sent as leader or received as follower. Partitioned "
                     "by IO direction, API and status code.",
                     {"io", "api", "status"},
                     {}}),
       m->RPCReqTotal);
  take(r.NewCounter({"rpc_http_request_canceled",
                     "",
                     "Internode RPC requests canceled. Partitioned by IO direction and API.",
                     {"io", "api"},
                     {}}),
       m->RPCReqCanceled);
  take(r.NewCounter({"rpc_http_request_timeout",
                     "",
                     "Internode RPC requests timed out. Partitioned by IO direction and API.",
                     {"io", "api"},
                     {}}),
       m->RPCReqTimeout);
  take(r.NewHistogram({"rpc_http_request_duration",
                       "seconds",
                       "Internode RPC request processing time. Partitioned by IO direction and "
                       "API.",
                       {"io", "api"},
                       kDurationBounds}),
       m->RPCReqDuration);
  take(r.NewHistogram({"rpc_http_request_size",
                       "bytes",
                       "Internode RPC request body sizes. Partitioned by IO direction and API.",
                       {"io", "api"},
                       kRPCSizeBounds}),
       m->RPCReqSizes);
  take(r.NewHistogram({"rpc_http_response_size",
                       "bytes",
                       "Internode RPC response body sizes. Partitioned by IO direction and API.",
                       {"io", "api"},
                       kRPCSizeBounds}),
       m->RPCRespSizes);

  take(r.NewCounter({"consens_heartbeats",
                     "",
                     "Number of heartbeats sent as leader or received as follower. Partitioned "
                     "by IO direction.",
                     {"io"},
                     {}}),
       m->ConsHeartbeats);
  take(r.NewCounter({"consens_elections",
                     "",
                     "Number of leadership elections. Partitioned by election result.",
                     {"status"},
                     {}}),
       m->ConsElections);
  // Has no labels, so its sample is there before the first stepdown and a reader can tell none
  // from not reported.
  take(r.NewCounter({"consens_leader_stepdown",
                     "",
                     "Number of leadership stepdowns by the leader node.",
                     {},
                     {}}),
       m->ConsLeaderStepdown);
  take(r.NewGauge({"consens_leaderless_duration",
                   "seconds",
                   "Seconds since this node last had a known cluster leader. Zero while one is "
                   "known.",
                   {},
                   {}}),
       m->ConsLeaderlessDuration);
  // Holds a point in time, not a length of time. Without labels it is exposed even before an
  // expiry has been set.
  take(r.NewGauge({"tls_cert_expiry",
                   "seconds",
                   "Expiry of the TLS server certificate as a Unix timestamp in seconds. Alert "
                   "when it approaches time().",
                   {},
                   {}}),
       m->TLSCertificateExpiry);
  // Must come before rt.info is used, since a failed registration leaves its handle unassigned.
  if (err) return base::Fail(err);

  RuntimeInfo info = ReadRuntimeInfo();
  // The order must match the labels of the runtime family above: version, os, arch, compiler.
  rt.info->With({info.version, info.os, info.arch, info.compiler});
  return m;
}

// Reads the figures once and copies them into the label-free gauges, whose single series With({})
// finds. They are set one by one, so a concurrent reader may see old and new figures mixed.
void Metrics::refreshRuntime() {
  RuntimeFigures f;
  ReadRuntime(f);
  RuntimeFamilies& rt = Runtime;
  rt.cpuTime->With({}).Set(f.cpuTotal);
  rt.cpuTimeUser->With({}).Set(f.cpuUser);
  rt.cpuTimeIdle->With({}).Set(f.cpuIdle);
  rt.gcTime->With({}).Set(f.gcTotal);
  rt.gcTimePause->With({}).Set(f.gcPause);
  rt.gcCycles->With({}).Set(f.gcCycles);
  rt.mem->With({}).Set(f.mem);
  // Free heap counts too, as the help text says: 30 MiB in use and 10 MiB free give 40 MiB.
  rt.memHeap->With({}).Set(f.heapInUse + f.heapFree);
  rt.memHeapObjects->With({}).Set(f.heapObjects);
  rt.memStack->With({}).Set(f.mainStack + f.threadStacks);
  // The names cross over here: runtime_threads takes procs, and the thread count goes to
  // runtime_goroutines.
  rt.threads->With({}).Set(f.procs);
  rt.goroutines->With({}).Set(f.threads);
  rt.goroutinesBlock->With({}).Set(f.lockWait);
}

std::string Metrics::Exposition() {
  // Comes first, or the text would show the runtime figures of the previous call.
  refreshRuntime();
  std::string out;
  registry.Write(out);
  return out;
}

base::Result<int64_t> Metrics::WriteTo(base::Writer& w) {
  // The text is complete before writing starts, so a slow writer holds up no family lock. A failed
  // write returns the error without a byte count.
  std::string out = Exposition();
  if (base::Error err =
          w.Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())))
    return base::Fail(err);
  return static_cast<int64_t>(out.size());
}

}  // namespace ostrel::internal::metrics
