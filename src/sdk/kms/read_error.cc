#include "sdk/kms/read_error.h"

#include <google/protobuf/util/json_util.h>

#include <string>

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
  if (binary) {
    if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size())))
      return Error(reply.Status, "proto: cannot parse invalid wire-format data");
  } else {
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = false;
    auto status = google::protobuf::util::JsonStringToMessage(body, &msg, opts);
    if (!status.ok()) return Error(reply.Status, std::string(status.message()));
  }
  return Error(reply.Status, msg.message());
}

}  // namespace ostrel::sdk::kms
