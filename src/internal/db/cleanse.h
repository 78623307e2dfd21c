// Package-internal: wiping buffers that held key material.
#pragma once

#include <openssl/crypto.h>

#include <string>

#include "base/base64.h"

namespace ostrel::internal::db {

inline void cleanse(base::Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}
inline void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace ostrel::internal::db
