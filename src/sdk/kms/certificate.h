// The self-signed client certificate that proves an API key.
#pragma once

#include "base/error.h"
#include "mtls/private_key.h"
#include "sdk/kms/config.h"

namespace ostrel::sdk::kms {

// A self-signed certificate for key, valid from now for 90 days: common name
// the key's identity, digital signature and client authentication only, not a
// certificate authority, a random serial number. Signed as the key's type
// implies (ML-DSA-44 for API keys). Failures of the certificate library are
// returned as they are.
base::Result<Certificate> GenerateCertificate(const mtls::PrivateKey& key);

}  // namespace ostrel::sdk::kms
