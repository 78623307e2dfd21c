// Node certificates: one self-signed certificate per node key, made at every
// start and kept in memory only.
#pragma once

#include <map>
#include <span>
#include <string>

#include "base/error.h"
#include "internal/crypto/x5O9/certificate.h"
#include "mtls/private_key.h"

namespace ostrel::internal::cluster {

// One certificate per key, by the key's identity text; the first failure is
// returned.
base::Result<std::map<std::string, crypto::x5O9::TLSCertificate>> Certificates(
    std::span<const mtls::PrivateKey> keys);

// A certificate for key: common name (subject and issuer) the key's identity
// text, a random 128-bit serial number, valid from now for 43800 hours,
// digital signature only, client then server authentication, not a CA.
base::Result<crypto::x5O9::TLSCertificate> generateCertificate(const mtls::PrivateKey& key);

}  // namespace ostrel::internal::cluster
