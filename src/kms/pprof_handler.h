// "/v1/debug/pprof": one profiling run of the process at a time, started by
// POST, reported by GET and ended by DELETE, which answers the profiles as a
// gzip-compressed tar archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/time.h"
#include "internal/api/route.h"

namespace ostrel::kms {

class Server;

class pprofHandler final : public internal::api::Handler {
 public:
  explicit pprofHandler(Server& s) : srv_(s) {}
  void ServeAPI(internal::api::Request& req) override;

 private:
  void start(internal::api::Request& req);
  void stat(internal::api::Request& req);
  void stop(internal::api::Request& req);
  void reset();

  Server& srv_;
  std::atomic<bool> enabled_{false};
  std::mutex mu_;
  base::Time started_;
  int cpu_ = -1;  // the CPU profile's temporary file, -1 for none
  std::string cpuPath_;
  bool heap_ = false, goroutine_ = false, osThread_ = false;
  uint32_t blockProfileRate_ = 0;
  uint32_t mutexEventFreq_ = 0;
};

}  // namespace ostrel::kms
