/*
 * Holds the members in a map and converts it to and from the protobuf message. Lookup decides
 * whether an address already belongs to a member, and Add relies on it before giving out an ID.
 * The constructor takes a map unchecked, so MarshalPB compares the addresses pair by pair, as
 * UnmarshalPB does for parsed ones.
 */
#include "internal/cluster/cluster.h"

namespace ostrel::internal::cluster {

namespace {

base::Error sameAddress(NodeID id, NodeID other, const Addr& addr) {
  return base::Errorf("cluster: IDs '{}' and '{}' refer to the same address '{}'", id, other,
                      addr.String());
}

}  // namespace

std::pair<NodeID, bool> Cluster::Add(const Addr& addr) {
  if (auto id = Lookup(addr)) return {*id, false};
  NodeID id = 0;
  // n members cannot fill the n + 1 IDs from 0 to n, so size() bounds the scan: {0, 2} gives 1 and
  // {0, 1} gives 2.
  for (NodeID n = static_cast<NodeID>(nodes_.size()); id < n && nodes_.contains(id);) ++id;
  nodes_.emplace(id, addr);
  return {id, true};
}

std::optional<NodeID> Cluster::Lookup(const Addr& addr) const {
  for (const auto& [id, a] : nodes_)
    if (a.Equal(addr)) return id;
  return std::nullopt;
}

const Addr* Cluster::Get(NodeID id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

base::Error Cluster::MarshalPB(pellmor::kms::Cluster& msg) const {
  // The inner loop stops before a, so the error names the higher ID first.
  for (auto a = nodes_.begin(); a != nodes_.end(); ++a)
    for (auto b = nodes_.begin(); b != a; ++b)
      if (a->second.Equal(b->second)) return sameAddress(a->first, b->first, a->second);
  auto& out = *msg.mutable_nodes();
  for (const auto& [id, addr] : nodes_) out[static_cast<uint32_t>(id)] = addr.String();
  return {};
}

base::Error Cluster::UnmarshalPB(const pellmor::kms::Cluster& msg) {
  // Map order of the message is unspecified: IDs are taken in ascending order
  // so that the error names the same pair every time.
  std::map<uint32_t, std::string> in(msg.nodes().begin(), msg.nodes().end());
  Map nodes;
  for (const auto& [id, text] : in) {
    auto addr = ParseAddr(text);
    if (!addr) return addr.error();
    for (const auto& [other, a] : nodes)
      if (a.Equal(*addr)) return sameAddress(id, other, *addr);
    nodes.emplace(id, std::move(*addr));
  }
  nodes_ = std::move(nodes);
  return {};
}

}  // namespace ostrel::internal::cluster
