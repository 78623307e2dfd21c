// Package-internal: the four kinds of private key and their text payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mtls/ossl.h"
#include "mtls/pkey.h"

namespace ostrel::mtls {

enum class KeyKind { kOther, kEd25519, kECDSA, kRSA, kMLDSA };

KeyKind kindOf(const EVP_PKEY* key);

// Whether the key object holds its private half, its public half.
bool hasPrivate(const EVP_PKEY* key, KeyKind kind);
bool hasPublic(const EVP_PKEY* key, KeyKind kind);

// The message for a key object of the kind that holds no key at all.
base::Error emptyKeyError(KeyKind kind);

// The name that "unsupported private key type" messages print.
std::string keyTypeName(const EVP_PKEY* key);

// One ML-DSA parameter set (FIPS 204 sizes) and its byte in the text form.
struct MLDSAParams {
  uint8_t id;
  const char* name;
  size_t public_key_size;
  size_t signature_size;
  uint8_t oid_arc;  // last arc of 2.16.840.1.101.3.4.3
};
const MLDSAParams* mldsaByName(std::string_view name);
const MLDSAParams* mldsaByID(uint8_t id);

// Keys from the payload text after the tag; errors are the final messages.
base::Result<PKeyPtr> parseEd25519(std::string_view text);
base::Result<PKeyPtr> parseECDSA(std::string_view text);
base::Result<PKeyPtr> parseRSA(std::string_view text);
base::Result<PKeyPtr> parseMLDSA(std::string_view text);

// An ML-DSA key derived from its seed as FIPS 204 defines.
base::Result<PKeyPtr> mldsaFromSeed(const MLDSAParams& params, std::span<const uint8_t> seed);

// The whole text form of a key of the kind.
base::Result<std::string> marshalEd25519(EVP_PKEY* key);
base::Result<std::string> marshalECDSA(EVP_PKEY* key);
base::Result<std::string> marshalRSA(EVP_PKEY* key);
base::Result<std::string> marshalMLDSA(EVP_PKEY* key);

// An RSA key ready for NewPrivateKey: the public exponent fits 32 bits and
// the key carries its CRT values (computed here when missing).
base::Error checkRSAExponent(EVP_PKEY* key);
base::Result<PKeyPtr> precomputeRSA(EVP_PKEY* key);

}  // namespace ostrel::mtls
