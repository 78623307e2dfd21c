/*
 * Converts a key version to and from its protobuf message, and that message to and from bytes. The
 * binary methods go through the PB ones with a local message and cleanse its key bytes before
 * returning, on failure as well as on success.
 */
#include "key/secret_key_version.h"

#include "internal/protobuf/key.pb.h"
#include "key/cleanse.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::key {
namespace {

void cleanseKeys(pellmor::kms::SecretKeyVersion& msg) {
  // The presence checks matter: mutable_key() on an absent nested message would create it.
  if (msg.has_key()) cleanse(msg.mutable_key()->mutable_key());
  if (msg.has_hmackey()) cleanse(msg.mutable_hmackey()->mutable_key());
}

}  // namespace

base::Error SecretKeyVersion::MarshalPB(pellmor::kms::SecretKeyVersion& msg) const {
  if (base::Error err = Key.MarshalPB(*msg.mutable_key())) return err;
  if (base::Error err = HMACKey.MarshalPB(*msg.mutable_hmackey())) return err;
  *msg.mutable_createdat() = sdk::kms::protobuf::Time(CreatedAt);
  msg.set_createdby(CreatedBy.String());
  msg.set_imported(IsImported);
  return {};
}

base::Error SecretKeyVersion::UnmarshalPB(const pellmor::kms::SecretKeyVersion& msg) {
  // All parts that can fail are parsed into locals, and the fields are assigned only after the
  // last check.
  SecretKey key;
  if (base::Error err = key.UnmarshalPB(msg.key())) return err;
  key::HMACKey hmac;
  if (base::Error err = hmac.UnmarshalPB(msg.hmackey())) return err;
  auto createdBy = mtls::ParseIdentity(msg.createdby());
  if (!createdBy) return createdBy.error();
  Key = key;
  HMACKey = hmac;
  CreatedBy = *createdBy;
  CreatedAt = sdk::kms::protobuf::ToTime(msg.createdat());
  IsImported = msg.imported();
  return {};
}

base::Result<base::Bytes> SecretKeyVersion::MarshalBinary() const {
  pellmor::kms::SecretKeyVersion msg;
  base::Error err = MarshalPB(msg);
  auto out =
      err ? base::Result<base::Bytes>(base::Fail(err)) : sdk::kms::protobuf::EncodeBinary(msg);
  // Runs after encoding, which needs the key bytes, and after errors too: when only the HMAC key
  // is uninitialized, msg already holds the secret key.
  cleanseKeys(msg);
  return out;
}

base::Error SecretKeyVersion::UnmarshalBinary(std::span<const uint8_t> data) {
  pellmor::kms::SecretKeyVersion msg;
  base::Error err = sdk::kms::protobuf::DecodeBinary(data, msg);
  if (!err) err = UnmarshalPB(msg);
  cleanseKeys(msg);
  return err;
}

}  // namespace ostrel::key
