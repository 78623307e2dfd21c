// Shared rules of the conversions between API values and their messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "mtls/identity.h"
#include "sdk/kms/key_type.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::sdk::kms {

// Negative numbers become 0; otherwise the low 32 bits are kept.
constexpr uint32_t clamp32(int64_t v) { return v < 0 ? 0 : static_cast<uint32_t>(v); }
// The low 32 bits: -1 becomes 4294967295.
constexpr uint32_t truncate32(int64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t truncate32(uint64_t v) { return static_cast<uint32_t>(v); }
// The low 32 bits as a signed number.
constexpr int32_t truncateSigned32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

inline std::string bytesToPB(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
inline base::Bytes bytesFromPB(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The identity's text, empty for the zero identity.
std::string identityToPB(const mtls::Identity& id);
// The empty text gives the zero identity; the parser's failure passes unchanged.
base::Result<mtls::Identity> identityFromPB(std::string_view s);

// Requests: 0 travels as the empty text, anything else as its name (unchecked).
std::string keyTypeToPB(SecretKeyType t);
// Requests: the empty text reads as 0, anything else through ParseSecretKeyType.
base::Result<SecretKeyType> keyTypeFromPB(std::string_view s);

}  // namespace ostrel::sdk::kms
