// Values shared by the conversion tests.
#pragma once

#include <cstdint>

#include "base/base64.h"
#include "mtls/identity.h"

namespace ostrel::sdk::kms::testing {

inline mtls::Identity identityOf(uint8_t fill) {
  mtls::Identity id;
  id.hash.fill(fill);
  id.hash[0] = 0x80;  // so that no fill gives the zero identity
  return id;
}

inline base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace ostrel::sdk::kms::testing
