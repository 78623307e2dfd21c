// One numbered version of a named key.
#pragma once

#include <cstdint>
#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "base/time.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "mtls/identity.h"

namespace pellmor::kms {
class SecretKeyVersion;
}

namespace ostrel::key {

// A version's keys, when and by whom it was made, and whether its key bytes
// came from outside. A plain value; the keys cleanse themselves.
struct SecretKeyVersion {
  SecretKey Key;
  key::HMACKey HMACKey;
  base::Time CreatedAt;
  mtls::Identity CreatedBy;  // zero when unknown
  bool IsImported = false;

  // Fills msg: both nested keys (the first error is returned), CreatedAt as a
  // Timestamp, CreatedBy as identity text ("" for the zero identity).
  base::Error MarshalPB(pellmor::kms::SecretKeyVersion& msg) const;
  // Reads key, HMAC key, CreatedBy, CreatedAt (absent: the Unix epoch) and
  // Imported. On error the version is unchanged.
  base::Error UnmarshalPB(const pellmor::kms::SecretKeyVersion& msg);

  // The binary encoding of the stored message, and back.
  base::Result<base::Bytes> MarshalBinary() const;
  base::Error UnmarshalBinary(std::span<const uint8_t> data);
};

}  // namespace ostrel::key
