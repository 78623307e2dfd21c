/*
 * Converts an enclave's status to its message and back, with the creator carried as identity text.
 */
#include "sdk/kms/enclave_responses.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

base::Error EnclaveStatusResponse::MarshalPB(::varrok::kms::EnclaveStatusResponse& msg) const {
  msg.set_name(Name);
  *msg.mutable_createdat() = protobuf::Time(CreatedAt);
  msg.set_createdby(identityToPB(CreatedBy));
  return {};
}

base::Error EnclaveStatusResponse::UnmarshalPB(const ::varrok::kms::EnclaveStatusResponse& msg) {
  // Parsed before the first assignment, because a failure here must leave the object as it was.
  auto by = identityFromPB(msg.createdby());
  if (!by) return by.error();
  Name = msg.name();
  CreatedAt = protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  return {};
}

}  // namespace ostrel::sdk::kms
