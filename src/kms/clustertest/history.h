// What clients did to a cluster under test: every operation with its times,
// the node it went to, the command, its argument and its outcome, plus the
// moments of faults and heals.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::kms::clustertest {

using Clock = std::chrono::steady_clock;

enum class Outcome {
  Ok,
  // The server said no and changed nothing: a 4xx answer, 503 "cluster leader
  // is unknown" or "write quorum not met".
  Failed,
  // Nobody can tell: 500 "change committed but not replicated", any other
  // server failure, a time-out or a cut connection.
  Unknown,
};

// The outcome that a client call's error (none for success) stands for.
// A write that names something new and is refused because it "already
// exists" was a resent request whose first copy went through: unknown.
Outcome Classify(const base::Error& err);

const char* OutcomeName(Outcome o);

struct Op {
  Clock::time_point Start{}, End{};
  int Node = -1;          // the index of the node the request went to
  std::string Command;    // "KEY:CREATE", ...
  std::string Arg;        // what the command names ("enclave/key")
  bool Write = false;
  Outcome Result = Outcome::Unknown;
  std::string Error;      // the failure's text, empty when Ok

  std::string String() const;
};

// Something the test did to the cluster.
struct Event {
  Clock::time_point At{};
  std::string What;
  // A heal ends every fault before it: the cluster should be whole again.
  bool Heal = false;
};

// Thread-safe.
class History {
 public:
  void Add(Op op);
  void Note(std::string what, bool heal = false);
  std::vector<Op> Ops() const;
  // Makes every operation on node that began before t unknown: what it did
  // then belongs to a cluster the node has left (or never joined).
  void Unsettle(int node, Clock::time_point t);
  std::vector<Event> Events() const;
  // Counts by command and outcome, and the events, for failure messages.
  std::string Summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<Op> ops_;
  std::vector<Event> events_;
};

}  // namespace ostrel::kms::clustertest
