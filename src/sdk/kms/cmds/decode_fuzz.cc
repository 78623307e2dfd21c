// Reads arbitrary bytes as a batch of frames. The first input byte picks the
// expected command and the message each frame is read into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>

#include "sdk/kms/cmds/frame.h"

namespace cmds = ostrel::sdk::kms::cmds;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> input(data + 1, size - 1);
  for (int i = 0; i < 64; ++i) {
    // Expect the frame's own command most of the time, so payloads get parsed.
    cmds::Command cmd = (mode & 1) && input.size() >= 2
                            ? cmds::Command(static_cast<uint16_t>(input[0] << 8 | input[1]))
                            : cmds::kKeyEncrypt;
    google::protobuf::Struct st;
    google::protobuf::BytesValue bv;
    google::protobuf::Message* msg = nullptr;
    switch ((mode >> 1 ^ i) % 3) {
      case 0:
        msg = &st;
        break;
      case 1:
        msg = &bv;
        break;
      default:
        break;
    }
    auto rest = cmds::DecodePB(input, cmd, msg);
    if (!rest) {
      check(!rest.error().Message().empty());
      if (const auto* de = rest.error().As<cmds::DecodeError>()) {
        check(de->Cmd == cmd && de->Data.size() <= input.size());
        check(de->Error() == rest.error().Message());
      }
      break;
    }
    // The remainder is a suffix of the input.
    check(rest->data() >= input.data() + cmds::kFrameHeaderSize &&
          rest->data() + rest->size() == input.data() + input.size());
    if (msg) {
      // What was read encodes again and reads back to the same message.
      ostrel::base::Bytes buf;
      check(!cmds::EncodePB(buf, cmd, msg));
      std::unique_ptr<google::protobuf::Message> again(msg->New());
      auto back = cmds::DecodePB(buf, cmd, again.get());
      check(back.has_value() && back->empty());
      check(google::protobuf::util::MessageDifferencer::Equals(*again, *msg));
    }
    input = *rest;
  }
  return 0;
}
