/*
 * Sorts OpenSSL key objects into the kinds this package handles and answers questions that depend
 * on the kind: which halves are present, and which error or type name to print. The kind passed to
 * hasPrivate and hasPublic should come from kindOf on the same key, since it selects the parameter
 * to ask for. One ML-DSA table serves the lookups by name, by text-form byte and by key type.
 */
#include "mtls/key_kinds.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace ostrel::mtls {

namespace {

// The lookups return pointers into this table, which stay valid for the life of the program.
constexpr MLDSAParams kMLDSA[] = {
    {0xe0, "ML-DSA-44", 1312, 2420, 0x11},
    {0xe8, "ML-DSA-65", 1952, 3309, 0x12},
    {0xf0, "ML-DSA-87", 2592, 4627, 0x13},
};

bool rawPrivateKeyPresent(const EVP_PKEY* key) {
  size_t len = 0;
  // With a null buffer OpenSSL reports only the length, so no secret bytes are copied. A failure
  // is an ordinary "no" here, and clearing the queue keeps it from surfacing later as the reason
  // in opensslError.
  bool ok = EVP_PKEY_get_raw_private_key(key, nullptr, &len) == 1 && len > 0;
  ERR_clear_error();
  return ok;
}

bool rawPublicKeyPresent(const EVP_PKEY* key) {
  size_t len = 0;
  bool ok = EVP_PKEY_get_raw_public_key(key, nullptr, &len) == 1 && len > 0;
  ERR_clear_error();
  return ok;
}

}  // namespace

const MLDSAParams* mldsaByName(std::string_view name) {
  for (const MLDSAParams& p : kMLDSA)
    if (name == p.name) return &p;
  return nullptr;
}

const MLDSAParams* mldsaByID(uint8_t id) {
  for (const MLDSAParams& p : kMLDSA)
    if (id == p.id) return &p;
  return nullptr;
}

KeyKind kindOf(const EVP_PKEY* key) {
  // A key object without a type would match the names of legacy-less types.
  if (!key || !EVP_PKEY_get0_type_name(key)) return KeyKind::kOther;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::kEd25519;
  if (EVP_PKEY_is_a(key, "EC")) return KeyKind::kECDSA;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::kRSA;
  for (const MLDSAParams& p : kMLDSA)
    if (EVP_PKEY_is_a(key, p.name)) return KeyKind::kMLDSA;
  return KeyKind::kOther;
}

bool hasPrivate(const EVP_PKEY* key, KeyKind kind) {
  switch (kind) {
    case KeyKind::kEd25519:
    case KeyKind::kMLDSA:
      return rawPrivateKeyPresent(key);
    // EC and RSA keys have no raw form in OpenSSL, so the private scalar or exponent is fetched as
    // a BIGNUM, and the temporary copy is wiped as soon as it has been compared with nullptr.
    case KeyKind::kECDSA:
      return getBN(key, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr;
    case KeyKind::kRSA:
      return getBN(key, OSSL_PKEY_PARAM_RSA_D) != nullptr;
    case KeyKind::kOther:
      break;
  }
  return false;
}

bool hasPublic(const EVP_PKEY* key, KeyKind kind) {
  switch (kind) {
    case KeyKind::kEd25519:
    case KeyKind::kMLDSA:
      return rawPublicKeyPresent(key);
    case KeyKind::kECDSA:
      return getBN(key, OSSL_PKEY_PARAM_EC_PUB_X) != nullptr;
    case KeyKind::kRSA:
      return getBN(key, OSSL_PKEY_PARAM_RSA_N) != nullptr;
    case KeyKind::kOther:
      break;
  }
  return false;
}

base::Error emptyKeyError(KeyKind kind) {
  switch (kind) {
    case KeyKind::kEd25519:
      return base::Error::New("mtls: invalid EdDSA private key");
    case KeyKind::kECDSA:
      return base::Error::New("mtls: invalid ECDSA private key");
    case KeyKind::kRSA:
      return base::Error::New("mtls: invalid RSA private key");
    case KeyKind::kMLDSA:
    case KeyKind::kOther:
      break;
  }
  return base::Error::New("mtls: invalid ML-DSA private key");
}

std::string keyTypeName(const EVP_PKEY* key) {
  if (!key) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(key);
  std::string s = name ? name : "EVP_PKEY";
  KeyKind kind = kindOf(key);
  // The bit count separates a key object that holds only a public half from one that holds
  // nothing: an RSA public key prints as "RSA public key", an empty RSA object as plain "RSA".
  if (kind != KeyKind::kOther && EVP_PKEY_get_bits(key) > 0 && !hasPrivate(key, kind))
    s += " public key";
  return s;
}

}  // namespace ostrel::mtls
