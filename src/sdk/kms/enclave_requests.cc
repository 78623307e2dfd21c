/*
 * Copies the enclave name between each request struct and its protobuf message. Neither direction
 * checks the name, so an empty one passes and the returned error is always empty.
 */
#include "sdk/kms/enclave_requests.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error CreateEnclaveRequest::MarshalPB(pb::CreateEnclaveRequest& msg) const {
  msg.set_name(Name);
  return {};
}

// Overwrites Name, so a reused request keeps nothing of its old value.
base::Error CreateEnclaveRequest::UnmarshalPB(const pb::CreateEnclaveRequest& msg) {
  Name = msg.name();
  return {};
}

base::Error DeleteEnclaveRequest::MarshalPB(pb::DeleteEnclaveRequest& msg) const {
  msg.set_name(Name);
  return {};
}

base::Error DeleteEnclaveRequest::UnmarshalPB(const pb::DeleteEnclaveRequest& msg) {
  Name = msg.name();
  return {};
}

base::Error EnclaveStatusRequest::MarshalPB(pb::EnclaveStatusRequest& msg) const {
  msg.set_name(Name);
  return {};
}

base::Error EnclaveStatusRequest::UnmarshalPB(const pb::EnclaveStatusRequest& msg) {
  Name = msg.name();
  return {};
}

}  // namespace ostrel::sdk::kms
