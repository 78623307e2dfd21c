/*
 * Turns an error reply into an Error that keeps the reply's status. The body is first cut to the
 * limit, then a read failure, the content type and the decoder decide in that order where the
 * message comes from.
 */
#include "sdk/kms/read_error.h"

#include <string>

#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {

Error readError(const ErrorReply& reply) {
  const size_t limit = errorReplyLimit(reply.ContentLength);
  std::string_view body = reply.Body.substr(0, limit);
  // A failure after the limit was reached is never seen by a limited read.
  if (reply.ReadErr && body.size() < limit) return Error(reply.Status, reply.ReadErr.Message());

  const bool binary = reply.ContentType == "application/octet-stream";
  const bool json = reply.ContentType == "application/json";
  if (!binary && !json) return Error(reply.Status, std::string(body));

  ::varrok::kms::ErrResponse msg;
  base::Error err = binary ? protobuf::DecodeBinary(body, msg) : protobuf::DecodeJSON(body, msg);
  // The decoder's message is used here, not whatever msg may hold after a failed decode.
  if (err) return Error(reply.Status, err.Message());
  return Error(reply.Status, msg.message());
}

}  // namespace ostrel::sdk::kms
