// Clients that write and read through every node of a cluster under test,
// each operation recorded in a History. Every write creates a key of a name
// never used before, so its presence on a node tells whether it was applied.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kms/clustertest/history.h"
#include "sdk/kms/client.h"

namespace ostrel::kms::clustertest {

struct Target {
  std::string Addr;  // where requests go, directly
  std::shared_ptr<const sdk::kms::Client> Client;
};

// Creates the key enclave/name at addr, directly (no balancing, no other
// node), and records it.
Op CreateKey(const sdk::kms::Client& c, int node, const std::string& addr,
             const std::string& enclave, const std::string& name, std::chrono::milliseconds timeout);

// Asks node for the status of enclave/name, and records it.
Op KeyStatus(const sdk::kms::Client& c, int node, const std::string& addr,
             const std::string& enclave, const std::string& name,
             std::chrono::milliseconds timeout);

// One writer and one reader per target. Not thread-safe apart from Use.
class Workload {
 public:
  struct Options {
    std::string Enclave;
    // A prefix that keeps names of different workloads apart.
    std::string Tag = "w";
    std::chrono::milliseconds Timeout{3000};
    std::chrono::milliseconds Pause{5};
  };

  Workload(History* h, std::vector<Target> targets, Options o);
  ~Workload() { Stop(); }

  void Start();
  // Waits for the operations in flight.
  void Stop();
  // Whether clients send to node i (all do at first).
  void Use(int i, bool on) { on_[static_cast<size_t>(i)]->store(on); }
  size_t Writes() const { return writes_.load(); }

 private:
  void writer(int i);
  void reader(int i);

  History* h_;
  std::vector<Target> targets_;
  Options o_;
  std::vector<std::unique_ptr<std::atomic<bool>>> on_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> writes_{0};
  std::mutex mu_;
  std::vector<std::string> acked_;  // names, guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::kms::clustertest
