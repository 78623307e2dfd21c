// Test helpers: fresh OpenSSL keys of every supported kind.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "mtls/pkey.h"
#include "mtls/private_key.h"

namespace ostrel::mtls::testing {

// Holds a function rather than a key, so a test makes a fresh key when it runs and cases can be
// copied freely.
struct KeyKindCase {
  // gtest allows just letters, digits and underscores here, hence "P256" and not "P-256".
  std::string name;  // also the gtest parameter name
  PKeyPtr (*generate)();
};

// Like the other generators, returns a null pointer if OpenSSL cannot make the key.
inline PKeyPtr GenerateEd25519() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
inline PKeyPtr GenerateP256() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}
inline PKeyPtr GenerateP384() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
}
inline PKeyPtr GenerateP521() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
}
inline PKeyPtr GenerateRSA() {
  // The bit count is read from a variable argument list as size_t, so a plain int would have the
  // wrong type.
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
}
inline PKeyPtr GenerateMLDSA44() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-44"));
}
inline PKeyPtr GenerateMLDSA65() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-65"));
}
inline PKeyPtr GenerateMLDSA87() {
  return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-87"));
}

// The kinds a TLS 1.3 peer can present.
inline std::vector<KeyKindCase> TLSKinds() {
  return {{"Ed25519", GenerateEd25519}, {"P256", GenerateP256},   {"P384", GenerateP384},
          {"P521", GenerateP521},       {"RSA2048", GenerateRSA}, {"MLDSA44", GenerateMLDSA44}};
}

inline std::vector<KeyKindCase> AllKinds() {
  // The two larger ML-DSA kinds go after the six TLS ones, which keep their indexes.
  auto kinds = TLSKinds();
  kinds.push_back({"MLDSA65", GenerateMLDSA65});
  kinds.push_back({"MLDSA87", GenerateMLDSA87});
  return kinds;
}

inline std::string KindName(const ::testing::TestParamInfo<KeyKindCase>& info) {
  return info.param.name;
}

}  // namespace ostrel::mtls::testing
