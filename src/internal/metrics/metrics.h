// The metric families of a server node in one registry, and their exposition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "internal/metrics/family.h"
#include "internal/metrics/registry.h"

namespace ostrel::internal::metrics {

// Thread-safe; the family pointers live as long as the Metrics.
class Metrics {
 public:
  // Makes the registry and registers every family; fails with the first
  // registration error.
  static base::Result<std::unique_ptr<Metrics>> New();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Refreshes the run-time gauges and writes the exposition to w; returns the
  // number of bytes written or the write's error. The text is made under the
  // registry's lock and written after it, so a slow reader holds up nobody.
  base::Result<int64_t> WriteTo(base::Writer& w);
  // The same exposition as a text.
  std::string Exposition();

  Family<Counter>* ConnTotal = nullptr;         // net_conn {io}
  Family<Counter>* ConnBytes = nullptr;         // net_conn_bytes {io}
  Family<Histogram>* ConnDuration = nullptr;    // net_conn_duration {io}
  Family<Gauge>* ConnOpen = nullptr;            // net_conn_open {io}
  Family<Counter>* ReqBytes = nullptr;          // http_bytes {io, api}
  Family<Counter>* ReqTotal = nullptr;          // http_request {api, status}
  Family<Gauge>* ReqInFlight = nullptr;         // http_request_inflight {api}
  Family<Histogram>* ReqDuration = nullptr;     // http_request_duration_seconds {api}
  Family<Histogram>* ReqSizes = nullptr;        // http_request_size_bytes {api}
  Family<Histogram>* RespSizes = nullptr;       // http_response_size_bytes {api}
  Family<Counter>* ReqCanceled = nullptr;       // http_request_canceled {api}
  Family<Counter>* ReqTimeout = nullptr;        // http_request_timeout {api}
  Family<Counter>* RPCReqBytes = nullptr;       // rpc_http_bytes {io, api}
  Family<Counter>* RPCReqTotal = nullptr;       // rpc_http_request {io, api, status}
  Family<Histogram>* RPCReqDuration = nullptr;  // rpc_http_request_duration_seconds {io, api}
  Family<Histogram>* RPCReqSizes = nullptr;     // rpc_http_request_size_bytes {io, api}
  Family<Histogram>* RPCRespSizes = nullptr;    // rpc_http_response_size_bytes {io, api}
  Family<Counter>* RPCReqCanceled = nullptr;    // rpc_http_request_canceled {io, api}
  Family<Counter>* RPCReqTimeout = nullptr;     // rpc_http_request_timeout {io, api}
  Family<Counter>* ConsHeartbeats = nullptr;    // consens_heartbeats {io}
  Family<Counter>* ConsElections = nullptr;     // consens_elections {status}
  Family<Counter>* ConsLeaderStepdown = nullptr;
  Family<Gauge>* ConsLeaderlessDuration = nullptr;  // consens_leaderless_duration_seconds

  // The run-time families, refreshed by WriteTo.
  struct RuntimeFamilies {
    Family<Info>* info = nullptr;  // runtime {version, os, arch, compiler}
    Family<Gauge>* cpuTime = nullptr;
    Family<Gauge>* cpuTimeUser = nullptr;
    Family<Gauge>* cpuTimeIdle = nullptr;
    Family<Gauge>* gcTime = nullptr;
    Family<Gauge>* gcTimePause = nullptr;
    Family<Gauge>* gcCycles = nullptr;
    Family<Gauge>* mem = nullptr;
    Family<Gauge>* memHeap = nullptr;
    Family<Gauge>* memHeapObjects = nullptr;
    Family<Gauge>* memStack = nullptr;
    Family<Gauge>* threads = nullptr;
    Family<Gauge>* goroutines = nullptr;
    Family<Gauge>* goroutinesBlock = nullptr;
  };
  RuntimeFamilies Runtime;
  Family<Gauge>* TLSCertificateExpiry = nullptr;  // tls_cert_expiry_seconds

  Registry registry;

 private:
  Metrics() = default;
  void refreshRuntime();
};

}  // namespace ostrel::internal::metrics
