/*
 * Gives ciphers and hashes as text. A number without an enumerator, 0 included, still yields text:
 * SecretKeyType 5 gives "!INVALID:5".
 */
#include "key/types.h"

namespace ostrel::key {

std::string String(SecretKeyType t) {
  switch (t) {
    case SecretKeyType::AES256:
      return "AES256";
    case SecretKeyType::ChaCha20:
      return "ChaCha20";
  }
  return "!INVALID:" + std::to_string(static_cast<uint32_t>(t));
}

std::string String(Hash h) {
  if (h == Hash::SHA256) return "SHA256";
  return "!INVALID:" + std::to_string(static_cast<uint32_t>(h));
}

}  // namespace ostrel::key
