/*
 * Copies a log request, except its Host, to and from its protobuf message; both levels keep their
 * low 32 bits as a signed number, so 4294967295 travels as -1.
 */
#include "sdk/kms/log_request.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

base::Error LogRequest::MarshalPB(::varrok::kms::LogRequest& msg) const {
  msg.set_level(truncateSigned32(Level));
  msg.set_message(Message);
  *msg.mutable_since() = protobuf::Time(Since);
  msg.set_tracelevel(truncateSigned32(TraceLevel));
  return {};
}

base::Error LogRequest::UnmarshalPB(const ::varrok::kms::LogRequest& msg) {
  Level = msg.level();
  Message = msg.message();
  Since = protobuf::ToTime(msg.since());
  TraceLevel = msg.tracelevel();
  return {};
}

}  // namespace ostrel::sdk::kms
