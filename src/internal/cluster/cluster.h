// The cluster membership: node ID to node address, and the cluster definition
// file that keeps a node's view of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "internal/cluster/addr.h"
#include "internal/protobuf/cluster.pb.h"

namespace ostrel::internal::cluster {

// A node ID: 0 or greater. Signed so that -1 can stand for "no node".
using NodeID = int64_t;

// The membership map. A plain value: readers that share one hold the
// consensus state's lock, and changes are made on a copy (Clone).
class Cluster {
 public:
  using Map = std::map<NodeID, Addr>;

  Cluster() = default;
  explicit Cluster(Map nodes) : nodes_(std::move(nodes)) {}

  // The ID of a member Equal to addr and false; otherwise addr is stored
  // under the lowest free ID, returned with true.
  std::pair<NodeID, bool> Add(const Addr& addr);
  Cluster Clone() const { return *this; }
  // The ID of the member Equal to addr.
  std::optional<NodeID> Lookup(const Addr& addr) const;
  // Removes the member; an absent ID is no error.
  void Remove(NodeID id) { nodes_.erase(id); }

  const Map& Nodes() const { return nodes_; }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  Map::const_iterator begin() const { return nodes_.begin(); }
  Map::const_iterator end() const { return nodes_.end(); }
  // The member's address, or nullptr.
  const Addr* Get(NodeID id) const;

  // Fills msg.Nodes with every member's String(); fails when two members are
  // Equal.
  base::Error MarshalPB(pellmor::kms::Cluster& msg) const;
  // Parses every address; on success the result replaces this map, on
  // failure this map is unchanged.
  base::Error UnmarshalPB(const pellmor::kms::Cluster& msg);

 private:
  Map nodes_;
};

// Reads and parses the cluster definition file at path. A read failure is the
// path error (base::IsNotExist tells absence); a malformed file or unknown key
// is the parser's error.
base::Result<Cluster> ReadCluster(const std::string& path);

// Replaces the file at path atomically with the cluster (mode 0640): JSON with
// four-space indentation, IDs in ascending order.
base::Error WriteCluster(const std::string& path, const Cluster& cluster);

// The node's cluster at start: creates {0: own address} when the file is
// absent, or when the file lists at most one member and not the own address;
// fails when the own address is not among two or more members.
base::Result<Cluster> Init(const std::string& path, const std::string& host,
                           const std::string& port);

}  // namespace ostrel::internal::cluster
