/*
 * Builds the text of a failed frame read and packs it, with a shared copy of the struct, into a
 * base::Error that can outlive the original.
 */
#include "sdk/kms/cmds/decode_error.h"

#include <memory>

#include "base/gofmt.h"

namespace ostrel::sdk::kms::cmds {

std::string DecodeError::Error() const {
  std::string_view type = Type.empty() ? std::string_view("<nil>") : std::string_view(Type);
  if (Data.empty()) {
    // Command 0 is left out of the text only when no bytes were kept; with bytes it prints as
    // !INVALID:0.
    if (Cmd.Code() == 0) {
      return fmt::format("cmds: failed to decode command into value of type {}: {}", type, errMsg);
    }
    return fmt::format("cmds: failed to decode command {} into value of type {}: {}", Cmd, type,
                       errMsg);
  }
  return fmt::format("cmds: failed to decode command {} with {} into value of type {}: {}", Cmd,
                     base::FormatBytes(Data), type, errMsg);
}

base::Error DecodeError::ToError() const {
  return base::Error::WithPayload(Error(), std::make_shared<const DecodeError>(*this));
}

}  // namespace ostrel::sdk::kms::cmds
