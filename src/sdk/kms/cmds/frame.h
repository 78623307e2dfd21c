// Command frames: a 2-byte command code, a 4-byte payload length n and n bytes
// of a message's binary encoding, numbers big-endian. A batch is frames back to
// back: the writer appends frame after frame to one buffer, the reader passes
// the returned remainder back in. No function here keeps state or logs (the
// protobuf library itself reports invalid UTF-8 in string fields through its
// own log handler); all may run on any number of threads at once on distinct
// buffers.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

#include <google/protobuf/message.h>

#include "base/base64.h"
#include "base/error.h"
#include "sdk/kms/cmds/command.h"
#include "sdk/kms/cmds/decode_error.h"

namespace ostrel::sdk::kms::cmds {

// Size of the frame header: code and payload length.
inline constexpr size_t kFrameHeaderSize = 6;

// Appends one frame for cmd carrying msg (nullptr: no message, length 0) to
// buf. On an encoder error buf is left as it was.
base::Error EncodePB(base::Bytes& buf, Command cmd, const ::google::protobuf::Message* msg);

// Reads one frame of command cmd from the start of input into msg (nullptr: no
// message expected, the length must be 0) and returns the input after the
// frame, a view into the same bytes. A frame that does not fit gives an error
// carrying a DecodeError; the message decoder's error is returned as it is.
base::Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> input, Command cmd,
                                                ::google::protobuf::Message* msg);

// An API value V that converts to and from its message M offers
//   base::Error MarshalPB(M& msg) const;    // fills a fresh msg
//   base::Error UnmarshalPB(const M& msg);  // reads msg into the value
template <class M, class V>
concept EncodableAs = std::derived_from<M, ::google::protobuf::Message> &&
    requires(const V& v, M& m) {
  { v.MarshalPB(m) } -> std::convertible_to<base::Error>;
};

template <class M, class V>
concept DecodableFrom = std::derived_from<M, ::google::protobuf::Message> &&
    requires(V& v, const M& m) {
  { v.UnmarshalPB(m) } -> std::convertible_to<base::Error>;
};

// Lets value fill a fresh M and appends its frame. The error of MarshalPB is
// returned unchanged; buf is left as it was on any error.
template <class M, class V>
requires EncodableAs<M, V> base::Error Encode(base::Bytes& buf, Command cmd, const V& value) {
  M msg;
  if (base::Error err = value.MarshalPB(msg)) return err;
  return EncodePB(buf, cmd, &msg);
}

// Reads one frame into a fresh M and lets value read itself from it. Errors of
// DecodePB and of UnmarshalPB are returned unchanged.
template <class M, class V>
requires DecodableFrom<M, V> base::Result<std::span<const uint8_t>> Decode(
    std::span<const uint8_t> input, Command cmd, V& value) {
  M msg;
  base::Result<std::span<const uint8_t>> rest = DecodePB(input, cmd, &msg);
  if (!rest) return rest;
  if (base::Error err = value.UnmarshalPB(std::as_const(msg))) return base::Fail(std::move(err));
  return rest;
}

}  // namespace ostrel::sdk::kms::cmds
