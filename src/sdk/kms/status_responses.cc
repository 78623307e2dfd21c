/*
 * Copies node, profiling and cluster status between plain structs and their protobuf messages. A
 * cluster status holds one server status per reachable node, so its methods call the server ones
 * and pass on their errors. Numbers bound for 32-bit fields go through truncate32 on the way out
 * and are simply widened on the way in. The marshal methods add to lists and maps without clearing
 * them, so entries already in the message stay there.
 */
#include "sdk/kms/status_responses.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error ServerStatusResponse::MarshalPB(pb::ServerStatusResponse& msg) const {
  msg.set_version(Version);
  msg.set_apiversion(APIVersion);
  msg.set_host(Host);
  *msg.mutable_uptime() = protobuf::Duration(UpTime);
  msg.set_role(Role);
  msg.set_commit(Commit);
  auto& nodes = *msg.mutable_nodes();
  // IDs with equal low 32 bits share a key: 1 and 4294967297 both become 1, and the larger wins
  // because the map is walked in ascending order.
  for (const auto& [id, addr] : Nodes) nodes[truncate32(id)] = addr;
  msg.set_id(truncate32(ID));
  msg.set_leaderid(LeaderID);
  *msg.mutable_lastheartbeat() = protobuf::Duration(LastHeartbeat);
  *msg.mutable_heartbeatinterval() = protobuf::Duration(HeartbeatInterval);
  *msg.mutable_electiontimeout() = protobuf::Duration(ElectionTimeout);
  msg.set_os(OS);
  msg.set_arch(CPUArch);
  msg.set_cpus(truncate32(CPUs));
  msg.set_usablecpus(truncate32(UsableCPUs));
  msg.set_heapmeminuse(HeapMemInUse);
  msg.set_stackmeminuse(StackMemInUse);
  msg.mutable_hsms()->Add(HSMs.begin(), HSMs.end());
  msg.mutable_configuredhsms()->Add(ConfiguredHSMs.begin(), ConfiguredHSMs.end());
  return {};
}

base::Error ServerStatusResponse::UnmarshalPB(const pb::ServerStatusResponse& msg) {
  Version = msg.version();
  APIVersion = msg.apiversion();
  Host = msg.host();
  UpTime = protobuf::ToDuration(msg.uptime());
  Role = msg.role();
  Commit = msg.commit();
  // emplace does not overwrite an existing key, so a reused struct would keep old addresses
  // without this.
  Nodes.clear();
  for (const auto& [id, addr] : msg.nodes()) Nodes.emplace(id, addr);
  ID = msg.id();
  LeaderID = msg.leaderid();
  LastHeartbeat = protobuf::ToDuration(msg.lastheartbeat());
  HeartbeatInterval = protobuf::ToDuration(msg.heartbeatinterval());
  ElectionTimeout = protobuf::ToDuration(msg.electiontimeout());
  OS = msg.os();
  CPUArch = msg.arch();
  CPUs = msg.cpus();
  UsableCPUs = msg.usablecpus();
  HeapMemInUse = msg.heapmeminuse();
  StackMemInUse = msg.stackmeminuse();
  HSMs.assign(msg.hsms().begin(), msg.hsms().end());
  ConfiguredHSMs.assign(msg.configuredhsms().begin(), msg.configuredhsms().end());
  return {};
}

base::Error ProfileStatusResponse::MarshalPB(pb::ProfileStatusResponse& msg) const {
  *msg.mutable_started() = protobuf::Time(Started);
  msg.set_cpu(CPU);
  msg.set_heap(Heap);
  msg.set_goroutine(Goroutine);
  msg.set_thread(Thread);
  // A rate of 4294967297 would arrive as 1.
  msg.set_blockrate(truncate32(BlockRate));
  msg.set_mutexfraction(truncate32(MutexFraction));
  return {};
}

base::Error ProfileStatusResponse::UnmarshalPB(const pb::ProfileStatusResponse& msg) {
  Started = protobuf::ToTime(msg.started());
  CPU = msg.cpu();
  Heap = msg.heap();
  Goroutine = msg.goroutine();
  Thread = msg.thread();
  BlockRate = msg.blockrate();
  MutexFraction = msg.mutexfraction();
  return {};
}

base::Error ClusterStatusResponse::MarshalPB(pb::ClusterStatusResponse& msg) const {
  auto& up = *msg.mutable_nodesup();
  for (const auto& [id, status] : NodesUp) {
    // up[...] creates the entry and the node is written straight into it, so an error would leave
    // the message partly filled.
    if (base::Error err = status.MarshalPB(up[truncate32(id)])) return err;
  }
  auto& down = *msg.mutable_nodesdown();
  for (const auto& [id, text] : NodesDown) down[truncate32(id)] = text;
  return {};
}

base::Error ClusterStatusResponse::UnmarshalPB(const pb::ClusterStatusResponse& msg) {
  // Nodes are decoded into a local map and moved over once all have succeeded, so an error leaves
  // both members untouched.
  std::map<int64_t, ServerStatusResponse> up;
  for (const auto& [id, m] : msg.nodesup()) {
    if (base::Error err = up[id].UnmarshalPB(m)) return err;
  }
  NodesUp = std::move(up);
  NodesDown = std::map<int64_t, std::string>(msg.nodesdown().begin(), msg.nodesdown().end());
  return {};
}

}  // namespace ostrel::sdk::kms
