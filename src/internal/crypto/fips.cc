/*
 * Answers from OpenSSL's default property query; nullptr selects the default library context.
 */
#include "internal/crypto/fips.h"

#include <openssl/evp.h>

namespace ostrel::internal::crypto {

bool FIPSEnabled() { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

}  // namespace ostrel::internal::crypto
