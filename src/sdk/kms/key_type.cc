/*
 * Turns key types into names and back; the two directions match only for AES256 and ChaCha20, as
 * the "!INVALID:" text does not parse.
 */
#include "sdk/kms/key_type.h"

#include "base/escape.h"

namespace ostrel::sdk::kms {

std::string String(SecretKeyType t) {
  switch (t) {
    case SecretKeyType::AES256:
      return "AES256";
    case SecretKeyType::ChaCha20:
      return "ChaCha20";
    default:
      return "!INVALID:" + std::to_string(static_cast<uint32_t>(t));
  }
}

base::Result<SecretKeyType> ParseSecretKeyType(std::string_view s) {
  if (s == "AES256") return SecretKeyType::AES256;
  if (s == "ChaCha20") return SecretKeyType::ChaCha20;
  // The text can be anything, so it is escaped before it enters the message.
  return base::Fail(base::Errorf("kms: key type '{}' is not supported", base::Escape(s)));
}

}  // namespace ostrel::sdk::kms
