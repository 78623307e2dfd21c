/*
 * Writes and reads frames. EncodePB sizes the message, grows the buffer once, fills header and
 * payload in place and then checks the written text fields, cutting the buffer back if that fails.
 * DecodePB checks header size, command and length, in that order, before the payload reaches the
 * protobuf parser, and returns the rest as a view. Misfits of the frame itself carry a
 * DecodeError; an oversized or malformed payload gives a plain error.
 */
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/protobuf/quiet.h"
#include "sdk/kms/protobuf/utf8.h"

#include <climits>
#include <cstring>

#include <google/protobuf/descriptor.h>

namespace ostrel::sdk::kms::cmds {

namespace {

uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t readBE32(const uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void writeBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

base::Error decodeError(Command cmd, std::span<const uint8_t> data,
                        const ::google::protobuf::Message* msg, std::string reason) {
  DecodeError e;
  e.Cmd = cmd;
  e.Data.assign(data.begin(), data.end());
  if (msg) e.Type = msg->GetDescriptor()->full_name();
  e.errMsg = std::move(reason);
  return e.ToError();
}

}  // namespace

base::Error EncodePB(base::Bytes& buf, Command cmd, const ::google::protobuf::Message* msg) {
  size_t n = 0;
  if (msg) {
    if (!msg->IsInitialized()) {
      return base::Errorf("proto: required fields not set: {}", msg->InitializationErrorString());
    }
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
    // message must not change in between.
    n = msg->ByteSizeLong();
    if (n > INT_MAX) return base::Errorf("proto: message of {} bytes exceeds 2 GiB", n);
  }
  // An offset, not a pointer, is kept, because the resize may move the buffer.
  const size_t start = buf.size();
  buf.resize(start + kFrameHeaderSize + n);
  uint8_t* p = buf.data() + start;
  p[0] = static_cast<uint8_t>(cmd.Code() >> 8);
  p[1] = static_cast<uint8_t>(cmd.Code());
  writeBE32(p + 2, static_cast<uint32_t>(n));
  if (n > 0) {
    uint8_t* end;
    {
      protobuf::QuietLogs quiet;
      end = msg->SerializeWithCachedSizesToArray(p + kFrameHeaderSize);
    }
    if (end != p + kFrameHeaderSize + n) {
      buf.resize(start);
      return base::Errorf("proto: message changed while it was encoded");
    }
    // The library would only log invalid UTF-8 in a text field and send it
    // anyway; checked in the encoding, so that no copy of the message is made.
    if (base::Error err = protobuf::CheckUTF8Encoded(
            *msg->GetDescriptor(), std::span(buf).subspan(start + kFrameHeaderSize, n))) {
      // Shrinking alone need not erase the bytes, so the rejected frame is wiped first.
      explicit_bzero(buf.data() + start, kFrameHeaderSize + n);
      buf.resize(start);
      return err;
    }
  }
  return {};
}

base::Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> input, Command cmd,
                                                ::google::protobuf::Message* msg) {
  if (input.size() < kFrameHeaderSize) {
    return base::Fail(decodeError(cmd, input, msg, "invalid command format"));
  }
  std::span<const uint8_t> header = input.first(kFrameHeaderSize);
  Command got(readBE16(input.data()));
  if (got != cmd) {
    return base::Fail(decodeError(cmd, header, msg, "received command " + got.String()));
  }
  // The size check above keeps the subtraction below from wrapping. With 15 input bytes and n =
  // 10, only 9 bytes follow the header, so the frame is refused.
  const uint64_t n = readBE32(input.data() + 2);
  if (!msg) {
    if (n != 0) return base::Fail(decodeError(cmd, header, msg, "invalid command arguments"));
    return input.subspan(kFrameHeaderSize);
  }
  // Only the header goes into the error: the payload may carry key material
  // or plaintexts, which must not reach an error text.
  if (n > input.size() - kFrameHeaderSize) {
    return base::Fail(decodeError(cmd, header, msg, "invalid length for received arguments"));
  }
  // ParseFromArray takes its length as an int.
  if (n > INT_MAX) return base::Fail(base::Errorf("proto: message of {} bytes exceeds 2 GiB", n));
  bool parsed;
  {
    protobuf::QuietLogs quiet;  // a text field that is not UTF-8 is named below
    parsed = msg->ParseFromArray(input.data() + kFrameHeaderSize, static_cast<int>(n));
  }
  if (!parsed) {
    // The parser gives no reason, so the payload is scanned again. The scan's error is passed on
    // only if its text ends in this exact phrase, which ties this line to the wording used by
    // CheckUTF8Encoded.
    if (base::Error err = protobuf::CheckUTF8Encoded(*msg->GetDescriptor(),
                                                     input.subspan(kFrameHeaderSize, n));
        err && err.Message().ends_with("holds invalid UTF-8"))
      return base::Fail(err);
    return base::Fail(base::Errorf("proto: cannot parse invalid wire-format data"));
  }
  return input.subspan(kFrameHeaderSize + n);
}

}  // namespace ostrel::sdk::kms::cmds
