// The ciphers of secret keys and the hashes of HMAC keys.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::key {

// The cipher of a secret key; 0 means unset. Same numbers as the API's type.
enum class SecretKeyType : uint32_t {
  AES256 = 1,
  ChaCha20 = 2,
};

// The hash of an HMAC key; 0 means unset.
enum class Hash : uint32_t {
  SHA256 = 1,
};

// "AES256", "ChaCha20", or "!INVALID:" and the number.
std::string String(SecretKeyType t);
// "SHA256", or "!INVALID:" and the number.
std::string String(Hash h);

}  // namespace ostrel::key
