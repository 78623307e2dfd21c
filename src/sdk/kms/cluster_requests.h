// Requests of the cluster commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

// Without fields there is nothing to convert, and two values are always equal.
struct ClusterStatusRequest {
  base::Error MarshalPB(::varrok::kms::ClusterStatusRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ClusterStatusRequest& msg);
  bool operator==(const ClusterStatusRequest&) const = default;
};

// Host is copied as it stands in both directions; an empty or malformed one raises no error here.
struct AddClusterNodeRequest {
  std::string Host{};

  base::Error MarshalPB(::varrok::kms::AddClusterNodeRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::AddClusterNodeRequest& msg);
  bool operator==(const AddClusterNodeRequest&) const = default;
};

// DeleteClusterOnHost starts as false, so a request that sets just the host does not ask for the
// deletion.
struct RemoveClusterNodeRequest {
  std::string Host{};
  bool DeleteClusterOnHost = false;

  base::Error MarshalPB(::varrok::kms::RemoveClusterNodeRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::RemoveClusterNodeRequest& msg);
  bool operator==(const RemoveClusterNodeRequest&) const = default;
};

// Equality compares Remove element by element, so {1, 2} and {2, 1} differ. A request holding an
// ID beyond 32 bits is not equal to its own copy after a round trip.
struct EditClusterRequest {
  std::string Host{};
  // Node IDs to drop; each travels as its low 32 bits.
  std::vector<int64_t> Remove{};

  base::Error MarshalPB(::varrok::kms::EditClusterRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::EditClusterRequest& msg);
  bool operator==(const EditClusterRequest&) const = default;
};

// Overwriting must be requested explicitly. UnmarshalPB assigns both fields, so a reused struct
// keeps nothing of its earlier values.
struct AddHSMRequest {
  std::string Name{};
  bool Overwrite = false;

  base::Error MarshalPB(::varrok::kms::AddHSMRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::AddHSMRequest& msg);
  bool operator==(const AddHSMRequest&) const = default;
};

struct RemoveHSMRequest {
  std::string Name{};

  base::Error MarshalPB(::varrok::kms::RemoveHSMRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::RemoveHSMRequest& msg);
  bool operator==(const RemoveHSMRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
