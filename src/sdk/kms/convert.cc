/*
 * Maps identities and key types to the text their messages carry and back.
 */
#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

std::string identityToPB(const mtls::Identity& id) { return id.String(); }

base::Result<mtls::Identity> identityFromPB(std::string_view s) { return mtls::ParseIdentity(s); }

std::string keyTypeToPB(SecretKeyType t) {
  // Unspecified skips String, so that keyTypeFromPB reads it back as Unspecified.
  return t == SecretKeyType::Unspecified ? std::string() : String(t);
}

base::Result<SecretKeyType> keyTypeFromPB(std::string_view s) {
  if (s.empty()) return SecretKeyType::Unspecified;
  return ParseSecretKeyType(s);
}

}  // namespace ostrel::sdk::kms
