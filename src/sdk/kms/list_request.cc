/*
 * Copies a list request to and from its protobuf message; clamp32 stops only negative limits, so
 * 4294967297 still wraps and travels as 1.
 */
#include "sdk/kms/list_request.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

base::Error ListRequest::MarshalPB(::varrok::kms::ListRequest& msg) const {
  msg.set_prefix(Prefix);
  msg.set_continueat(ContinueAt);
  msg.set_limit(clamp32(Limit));
  return {};
}

base::Error ListRequest::UnmarshalPB(const ::varrok::kms::ListRequest& msg) {
  Prefix = msg.prefix();
  ContinueAt = msg.continueat();
  Limit = msg.limit();
  return {};
}

}  // namespace ostrel::sdk::kms
