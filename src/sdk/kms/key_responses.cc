/*
 * Copies the answers of the key commands into their protobuf messages and back. Only reading a
 * KeyStatusResponse can fail, on its type or its creator; the other conversions return an empty
 * error.
 */
#include "sdk/kms/key_responses.h"

#include "sdk/kms/convert.h"

namespace ostrel::sdk::kms {

namespace pb = ::varrok::kms;

base::Error KeyStatusResponse::MarshalPB(pb::KeyStatusResponse& msg) const {
  msg.set_name(Name);
  // Keeps the low 32 bits: 4294967301 goes out as 5.
  msg.set_version(truncate32(Version));
  // String, not the keyTypeToPB of the requests, so Unspecified becomes a visible name instead of
  // empty text.
  msg.set_type(String(Type));
  *msg.mutable_createdat() = protobuf::Time(CreatedAt);
  msg.set_createdby(identityToPB(CreatedBy));
  return {};
}

base::Error KeyStatusResponse::UnmarshalPB(const pb::KeyStatusResponse& msg) {
  // Type and creator are parsed into locals first; an assignment moved above either check would
  // leave a half-filled answer on failure.
  auto type = ParseSecretKeyType(msg.type());
  if (!type) return type.error();
  auto by = identityFromPB(msg.createdby());
  if (!by) return by.error();
  Name = msg.name();
  Version = msg.version();
  Type = *type;
  CreatedAt = protobuf::ToTime(msg.createdat());
  CreatedBy = *by;
  return {};
}

base::Error DecryptResponse::MarshalPB(pb::DecryptResponse& msg) const {
  msg.set_plaintext(bytesToPB(Plaintext));
  return {};
}

base::Error DecryptResponse::UnmarshalPB(const pb::DecryptResponse& msg) {
  Plaintext = bytesFromPB(msg.plaintext());
  return {};
}

base::Error GenerateKeyResponse::MarshalPB(pb::GenerateKeyResponse& msg) const {
  msg.set_version(truncate32(Version));
  msg.set_plaintext(bytesToPB(Plaintext));
  msg.set_ciphertext(bytesToPB(Ciphertext));
  return {};
}

base::Error GenerateKeyResponse::UnmarshalPB(const pb::GenerateKeyResponse& msg) {
  Version = msg.version();
  Plaintext = bytesFromPB(msg.plaintext());
  Ciphertext = bytesFromPB(msg.ciphertext());
  return {};
}

base::Error MACResponse::MarshalPB(pb::MACResponse& msg) const {
  msg.set_version(truncate32(Version));
  msg.set_mac(bytesToPB(MAC));
  return {};
}

base::Error MACResponse::UnmarshalPB(const pb::MACResponse& msg) {
  Version = msg.version();
  MAC = bytesFromPB(msg.mac());
  return {};
}

}  // namespace ostrel::sdk::kms
