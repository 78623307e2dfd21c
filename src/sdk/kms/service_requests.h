// Arguments of the client's service endpoints: liveness, restart, profiling,
// database backup and restore. A server address is a host and port,
// optionally preceded by "http://" or "https://"; requests always use HTTPS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"

namespace ostrel::sdk::kms {

struct LivenessRequest {
  // Empty: every endpoint of the client.
  std::vector<std::string> Hosts{};
};

struct RestartRequest {
  // Empty: one balanced request.
  std::vector<std::string> Hosts{};
};

struct StartProfilingRequest {
  std::string Host{};
  bool CPU = false;
  bool Heap = false;
  // The run time's tasks.
  bool Goroutine = false;
  // The operating system's threads.
  bool Thread = false;
  // Sent only when above 0.
  int64_t BlockRate = 0;
  int64_t MutexFraction = 0;
};

struct ProfilingStatusRequest {
  std::string Host{};
};

struct StopProfilingRequest {
  std::string Host{};
};

struct ReadDBRequest {
  // Empty: the balancer chooses.
  std::string Host{};
};

struct WriteDBRequest {
  std::string Host{};
  // The database to upload; not owned, read once. Its length is sent when it
  // is known (a BytesReader or a FileReader, see upload.h), else the body
  // goes in chunks.
  base::Reader* Body = nullptr;
};

}  // namespace ostrel::sdk::kms
