/*
 * Forwards reads and closes to the reply body.
 */
#include "sdk/kms/body_streams.h"

namespace ostrel::sdk::kms {

base::Result<size_t> closingStream::Read(std::span<uint8_t> buf) {
  base::Result<size_t> n = Body->Read(buf);
  // Zero bytes read into an empty buffer do not mean the end.
  if (n && *n == 0 && !buf.empty()) Body->Close();
  return n;
}

base::Error closingStream::Close() { return Body->Close(); }

}  // namespace ostrel::sdk::kms
