// The invariants a cluster must keep, checked on what the test saw: status
// polls taken while it ran, the client history, and each node's logical dump
// once the cluster is quiet again. Each check returns its problems, one
// readable line each; none means the invariant held.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kms/clustertest/history.h"

namespace ostrel::kms::clustertest {

// One node's status in a poll.
struct NodeView {
  bool Up = false;
  std::string Addr;  // the node's own address
  int64_t ID = -1;
  std::string Role;
  int64_t LeaderID = -1;
  uint64_t Commit = 0;
  std::set<std::string> Members;  // addresses of its membership
  // When the question went out and the answer came back.
  Clock::time_point Sent{}, Received{};
};

// All nodes asked at about the same moment (in parallel), by node index.
struct PollRound {
  Clock::time_point At{};
  std::map<int, NodeView> Nodes;
};

// What one node holds, read through its API and its data directory.
struct Dump {
  uint64_t Commit = 0;
  std::string Cluster;             // the membership of its cluster.json, one "id addr" a line
  std::vector<std::string> Lines;  // listings and MACs, sorted
  std::set<std::string> Names;     // every "enclave/key" it holds
};

// No two leaders whose memberships share two or more members in one round;
// members that list each other never more than one commit apart. Commits
// only grow, so a node read after another answered must not be more than
// one commit behind what that one said; answers that overlap in time tell
// nothing about each other while writes flow.
std::vector<std::string> CheckPolls(const std::vector<PollRound>& rounds);

// Every acknowledged write on every node, no definitely failed write on any,
// nothing that no client wrote (beyond seeded names), and equal commits,
// memberships and dumps everywhere.
std::vector<std::string> CheckDumps(const std::vector<Op>& ops, const std::map<int, Dump>& dumps,
                                    const std::set<std::string>& seeded);

// No read reports "key does not exist" for a key whose creation was
// acknowledged before the read began.
std::vector<std::string> CheckReads(const std::vector<Op>& ops);

// Within bound of the last heal: a poll that shows a leader every polled
// node names, and an acknowledged write that began after the heal.
std::vector<std::string> CheckLiveness(const std::vector<Op>& ops, const std::vector<Event>& events,
                                       const std::vector<PollRound>& rounds,
                                       Clock::duration bound);

}  // namespace ostrel::kms::clustertest
