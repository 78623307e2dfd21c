/*
 * Reads reply bodies whose length was declared up front. Both readers pass checkReplyLength first,
 * then fill a buffer of exactly that length and parse it; one expects a single command frame and
 * names the host in its errors, the other expects a bare message and returns errors as they are.
 */
#include "sdk/kms/decode.h"

#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::sdk::kms {

const base::Error& errNegativeContentLength() {
  static const base::Error e = Error(411, "request content length is negative");
  return e;
}

// A batch of 0 commands counts as 1, so its limit is 2097152 bytes; a length equal to the limit
// still passes.
base::Error checkReplyLength(const Response& resp, size_t commands) {
  if (resp.ContentLength < 0) return errNegativeContentLength();
  // Refused before anything is allocated for it.
  int64_t limit = kMaxReplyPerCommand * static_cast<int64_t>(std::max<size_t>(commands, 1));
  if (commands > static_cast<size_t>(INT64_MAX / kMaxReplyPerCommand)) limit = INT64_MAX;
  if (resp.ContentLength > limit)
    return base::Errorf("kms: response body of {} bytes exceeds the limit of {} bytes",
                        resp.ContentLength, limit);
  return {};
}

base::Error decodeResponseMessage(Response& resp, cmds::Command cmd,
                                  ::google::protobuf::Message& msg) {
  auto fail = [&](base::Error err) -> base::Error { return HostError(resp.RequestHost, err); };
  if (base::Error err = checkReplyLength(resp, 1)) return fail(err);
  // The check has refused negative lengths, which this cast would turn into huge sizes.
  base::Bytes buf(static_cast<size_t>(resp.ContentLength));
  if (base::Error err = internal::https::ReadFull(*resp.Body, buf)) return fail(err);
  base::Result<std::span<const uint8_t>> rest = cmds::DecodePB(buf, cmd, &msg);
  if (!rest) return fail(rest.error());
  if (!rest->empty()) return fail(base::Error::New("kms: response body contains additional data"));
  return {};
}

base::Error readProtoResponse(Response& resp, ::google::protobuf::Message& msg) {
  if (base::Error err = checkReplyLength(resp, 1)) return err;
  base::Bytes buf(static_cast<size_t>(resp.ContentLength));
  if (base::Error err = internal::https::ReadFull(*resp.Body, buf)) return err;
  // The match is exact: a type with parameters added goes to the JSON parser.
  if (resp.Headers.Get("Content-Type") == "application/octet-stream")
    return protobuf::DecodeBinary(buf, msg);
  return protobuf::DecodeJSON(base::AsString(buf), msg);
}

}  // namespace ostrel::sdk::kms
