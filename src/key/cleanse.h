// Package-internal: wiping key bytes that messages hold.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace ostrel::key {

// Overwrites the bytes of s with zeros.
inline void cleanse(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

}  // namespace ostrel::key
