/*
 * Copies each cluster request between its plain struct and its protobuf message. Marshalling
 * writes into a message supplied by the caller, and unmarshalling overwrites the struct's fields.
 * Field values are not validated, so these methods report success whatever they are given.
 */
#include "sdk/kms/cluster_requests.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error ClusterStatusRequest::MarshalPB(pb::ClusterStatusRequest&) const { return {}; }
base::Error ClusterStatusRequest::UnmarshalPB(const pb::ClusterStatusRequest&) { return {}; }

base::Error AddClusterNodeRequest::MarshalPB(pb::AddClusterNodeRequest& msg) const {
  msg.set_host(Host);
  return {};
}

base::Error AddClusterNodeRequest::UnmarshalPB(const pb::AddClusterNodeRequest& msg) {
  Host = msg.host();
  return {};
}

base::Error RemoveClusterNodeRequest::MarshalPB(pb::RemoveClusterNodeRequest& msg) const {
  msg.set_host(Host);
  msg.set_deleteclusteronhost(DeleteClusterOnHost);
  return {};
}

base::Error RemoveClusterNodeRequest::UnmarshalPB(const pb::RemoveClusterNodeRequest& msg) {
  Host = msg.host();
  DeleteClusterOnHost = msg.deleteclusteronhost();
  return {};
}

base::Error EditClusterRequest::MarshalPB(pb::EditClusterRequest& msg) const {
  msg.set_host(Host);
  // Reserving avoids repeated growth. The loop appends, so IDs already in msg stay in front of the
  // new ones.
  msg.mutable_removeids()->Reserve(static_cast<int>(Remove.size()));
  // An ID wider than 32 bits does not survive the trip: 4294967297, which is 2^32 + 1, goes out as
  // 1.
  for (int64_t id : Remove) msg.add_removeids(truncate32(id));
  return {};
}

base::Error EditClusterRequest::UnmarshalPB(const pb::EditClusterRequest& msg) {
  Host = msg.host();
  // Replaces the earlier contents of Remove, unlike the appending loop in MarshalPB.
  Remove.assign(msg.removeids().begin(), msg.removeids().end());
  return {};
}

base::Error AddHSMRequest::MarshalPB(pb::AddHSMRequest& msg) const {
  msg.set_name(Name);
  msg.set_overwrite(Overwrite);
  return {};
}

base::Error AddHSMRequest::UnmarshalPB(const pb::AddHSMRequest& msg) {
  Name = msg.name();
  Overwrite = msg.overwrite();
  return {};
}

base::Error RemoveHSMRequest::MarshalPB(pb::RemoveHSMRequest& msg) const {
  msg.set_name(Name);
  return {};
}

base::Error RemoveHSMRequest::UnmarshalPB(const pb::RemoveHSMRequest& msg) {
  Name = msg.name();
  return {};
}

}  // namespace ostrel::sdk::kms
