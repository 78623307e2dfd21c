// Reading successful replies: batches of frames, list pages and bare messages.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/config.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/pool/pool.h"
#include "sdk/kms/protobuf/marshal.h"

namespace ostrel::sdk::kms {

// The most reply bytes one command may bring back: an answer frame holds one
// value or one page of a listing (at most 1 MiB of items, or a single item
// stored through a request of at most 1000000 bytes), with room to spare.
inline constexpr int64_t kMaxReplyPerCommand = 2 << 20;

// The Error 411 "request content length is negative": a reply without a
// declared length.
const base::Error& errNegativeContentLength();

// Checks the declared length of resp against what commands frames can bring
// back; errors are not wrapped.
base::Error checkReplyLength(const Response& resp, size_t commands);

// Reads a reply of frames of command cmd, answering a batch of the given
// number of commands, into one value per frame, in frame order. The reply is
// read whole into a pooled buffer first; errors are HostErrors naming the
// request's host (its Host header) and no values are returned.
template <class V>
base::Result<std::vector<V>> decodeResponse(Response& resp, cmds::Command cmd, size_t commands) {
  using M = protobuf::UnmarshalMessageOf<V>;
  auto fail = [&](base::Error err) {
    return base::Fail(HostError(resp.RequestHost, std::move(err)));
  };
  if (base::Error err = checkReplyLength(resp, commands)) return fail(std::move(err));
  auto n = static_cast<size_t>(resp.ContentLength);
  internal::pool::Buffer buf(n);
  buf->resize(n);
  if (base::Error err = internal::https::ReadFull(*resp.Body, *buf)) return fail(std::move(err));

  std::vector<V> values;
  std::span<const uint8_t> rest(*buf);
  while (!rest.empty()) {
    V v;
    base::Result<std::span<const uint8_t>> next = cmds::Decode<M>(rest, cmd, v);
    if (!next) return fail(next.error());
    values.push_back(std::move(v));
    rest = *next;
  }
  return values;
}

// Reads a reply that holds exactly one frame of cmd into msg. Errors are
// HostErrors naming the request's host; bytes after the frame fail with
// "kms: response body contains additional data".
base::Error decodeResponseMessage(Response& resp, cmds::Command cmd,
                                  ::google::protobuf::Message& msg);

// Reads a reply that holds one bare message: binary when its Content-Type is
// exactly "application/octet-stream", canonical JSON otherwise. Errors are
// not wrapped.
base::Error readProtoResponse(Response& resp, ::google::protobuf::Message& msg);

}  // namespace ostrel::sdk::kms
