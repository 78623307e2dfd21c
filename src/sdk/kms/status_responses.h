// Node, cluster and profiling status answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {

// Numbers that go into 32-bit fields travel as their low 32 bits.

struct ServerStatusResponse {
  std::string Version{};
  std::string APIVersion{};
  std::string Host{};
  base::Duration UpTime{0};
  std::string Role{};  // "Leader" or "Follower"
  uint64_t Commit = 0;
  // The message's keys are 32 bits wide, so an ID beyond that range comes back changed after a
  // round trip.
  std::map<int64_t, std::string> Nodes{};  // node ID to address
  int64_t ID = 0;
  int64_t LeaderID = 0;  // -1: unknown
  base::Duration LastHeartbeat{0};
  base::Duration HeartbeatInterval{0};
  base::Duration ElectionTimeout{0};
  std::string OS{};
  std::string CPUArch{};
  uint64_t CPUs = 0;
  uint64_t UsableCPUs = 0;
  uint64_t HeapMemInUse = 0;
  uint64_t StackMemInUse = 0;
  std::vector<std::string> HSMs{};
  std::vector<std::string> ConfiguredHSMs{};

  // Appends to the message's lists, so marshalling twice into one message doubles the HSM entries.
  base::Error MarshalPB(::varrok::kms::ServerStatusResponse& msg) const;
  // Replaces every field, so a struct can be reused for the next answer.
  base::Error UnmarshalPB(const ::varrok::kms::ServerStatusResponse& msg);
  // A new field joins the comparison by itself but has to be added by hand to both conversions
  // above.
  bool operator==(const ServerStatusResponse&) const = default;
};

struct ProfileStatusResponse {
  base::Time Started{};
  bool CPU = false;
  bool Heap = false;
  bool Goroutine = false;
  bool Thread = false;
  // Cut to 32 bits in the message, as is MutexFraction.
  int64_t BlockRate = 0;
  int64_t MutexFraction = 0;

  base::Error MarshalPB(::varrok::kms::ProfileStatusResponse& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ProfileStatusResponse& msg);
  bool operator==(const ProfileStatusResponse&) const = default;
};

struct ClusterStatusResponse {
  // An ID may stand in both maps, since nothing here compares them.
  std::map<int64_t, ServerStatusResponse> NodesUp{};
  std::map<int64_t, std::string> NodesDown{};  // node ID to the address of an unreachable node

  base::Error MarshalPB(::varrok::kms::ClusterStatusResponse& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ClusterStatusResponse& msg);
  bool operator==(const ClusterStatusResponse&) const = default;
};

}  // namespace ostrel::sdk::kms
