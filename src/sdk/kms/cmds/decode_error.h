// The error of a command frame that cannot be read.
#pragma once

#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "sdk/kms/cmds/command.h"

namespace ostrel::sdk::kms::cmds {

// Attached to errors as their payload, so that Error::As<DecodeError>() finds
// it along a chain. A plain value; immutable once attached.
struct DecodeError final : base::ErrorPayload {
  // The command the reader expected.
  Command Cmd;
  // Left at 0 by the decoder.
  int Len = 0;
  // A copy of the bytes concerned.
  base::Bytes Data;
  // The full name of the message type the payload was to fill; empty when no
  // message was expected (printed as "<nil>").
  std::string Type;
  // The reason.
  std::string errMsg;

  // The message.
  std::string Error() const;
  // An error with this message carrying a copy of this payload.
  base::Error ToError() const;
};

}  // namespace ostrel::sdk::kms::cmds
