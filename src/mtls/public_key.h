// Package-internal: the SubjectPublicKeyInfo of a key and its digest.
#pragma once

#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "mtls/identity.h"
#include "mtls/key_kinds.h"

namespace ostrel::mtls {

// The DER X.509 SubjectPublicKeyInfo of the public half of key.
base::Result<base::Bytes> publicKeyInfo(EVP_PKEY* key, KeyKind kind);

Identity hashPublicKeyInfo(std::span<const uint8_t> spki);

}  // namespace ostrel::mtls
