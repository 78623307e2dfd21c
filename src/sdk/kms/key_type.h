// The API's secret key types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::sdk::kms {

// 0 means unspecified.
enum class SecretKeyType : uint32_t {
  Unspecified = 0,
  AES256 = 1,
  ChaCha20 = 2,
};

// The name, or "!INVALID:" and the number (also for Unspecified).
std::string String(SecretKeyType t);

// Exactly "AES256" or "ChaCha20"; anything else fails.
base::Result<SecretKeyType> ParseSecretKeyType(std::string_view s);

}  // namespace ostrel::sdk::kms
