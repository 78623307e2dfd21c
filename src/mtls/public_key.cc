/*
 * Encodes the public half of an OpenSSL key as a DER SubjectPublicKeyInfo and hashes such bytes
 * into an Identity with SHA-256. publicKeyInfo picks an encoder by key kind; the encoder reads raw
 * bytes or numbers out of OpenSSL, builds the algorithm identifier and the key bits, and has spki
 * wrap the two. Identifiers and widths are fixed here, so a key's encoding does not depend on how
 * it was loaded. Changing a byte of an encoding changes the identity hashed from it.
 */
#include "mtls/public_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>

#include "mtls/der.h"
#include "mtls/ossl.h"

namespace ostrel::mtls {

namespace {

// These tables hold DER elements with tag and length included, so they are copied into the
// algorithm SEQUENCE as they stand.
constexpr uint8_t kOIDEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr uint8_t kOIDECPublicKey[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr uint8_t kOIDP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kOIDP384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOIDP521[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kOIDRSAWithNull[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                       0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
// 2.16.840.1.101.3.4.3 and one final arc.
constexpr uint8_t kOIDMLDSAPrefix[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03};

// SEQUENCE { SEQUENCE { algorithm }, BIT STRING key }.
base::Bytes spki(std::span<const uint8_t> algorithm, std::span<const uint8_t> key) {
  base::Bytes alg;
  appendDER(alg, kDERSequence, algorithm);
  // For Ed25519 the 5-byte identifier makes a 7-byte inner SEQUENCE and the 32-byte key a 35-byte
  // BIT STRING; with the outer header the result is 44 bytes.
  base::Bytes body = alg;
  appendDERBits(body, key);
  base::Bytes out;
  appendDER(out, kDERSequence, body);
  return out;
}

base::Result<base::Bytes> ed25519Info(EVP_PKEY* key) {
  uint8_t pub[32];
  size_t len = sizeof pub;
  // len goes in as the buffer's capacity and comes back as the key's length, so it is checked
  // again after the call.
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != sizeof pub)
    return base::Fail(opensslError("mtls: invalid Ed25519 public key"));
  return spki(kOIDEd25519, pub);
}

// Sets nid from the key's group name and returns a name for messages, the NIST one if there is
// any: "prime256v1" gives "P-256", while "secp256k1" has none and is returned unchanged. A key
// without a group name gives "explicit" and NID_undef, which ecdsaInfo refuses.
std::string curveName(EVP_PKEY* key, int* nid) {
  char group[80];
  size_t len = 0;
  *nid = NID_undef;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    ERR_clear_error();
    return "explicit";
  }
  *nid = OBJ_txt2nid(group);
  // OpenSSL's object table does not list NIST names such as "P-256", so those take a second
  // lookup.
  if (*nid == NID_undef) *nid = EC_curve_nist2nid(group);
  const char* nist = *nid == NID_undef ? nullptr : EC_curve_nid2nist(*nid);
  return nist ? nist : group;
}

base::Result<base::Bytes> ecdsaInfo(EVP_PKEY* key) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error::New("mtls: invalid ECDSA public key for curve"));
  }
  int nid;
  std::string name = curveName(key, &nid);
  std::span<const uint8_t> curve;
  size_t size;
  switch (nid) {
    case NID_X9_62_prime256v1:
      curve = kOIDP256, size = 32;
      break;
    case NID_secp384r1:
      curve = kOIDP384, size = 48;
      break;
    case NID_secp521r1:
      // A coordinate of 521 bits needs 66 bytes, as 65 hold just 520.
      curve = kOIDP521, size = 66;
      break;
    default:
      return base::Fail(base::Errorf("mtls: curve {} is not supported", name));
  }
  BNPtr x = getBN(key, OSSL_PKEY_PARAM_EC_PUB_X);
  BNPtr y = getBN(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  base::Bytes point(1 + 2 * size);
  // 0x04 marks an uncompressed point: X and Y follow at full width, 65 bytes in all for P-256.
  // Without the padding, a coordinate with a leading zero byte would shorten the point and shift
  // Y.
  point[0] = 0x04;
  if (!x || !y || BN_bn2binpad(x.get(), point.data() + 1, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(y.get(), point.data() + 1 + size, static_cast<int>(size)) < 0)
    return base::Fail(base::Error::New("mtls: invalid ECDSA public key for curve"));
  base::Bytes alg(std::begin(kOIDECPublicKey), std::end(kOIDECPublicKey));
  alg.insert(alg.end(), curve.begin(), curve.end());
  return spki(alg, point);
}

base::Bytes bnBytes(const BIGNUM* bn) {
  base::Bytes b(BN_num_bytes(bn));
  BN_bn2bin(bn, b.data());
  return b;
}

base::Result<base::Bytes> rsaInfo(EVP_PKEY* key) {
  BNPtr n = getBN(key, OSSL_PKEY_PARAM_RSA_N);
  BNPtr e = getBN(key, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) {
    base::Error cause = base::Error::New("missing modulus or exponent");
    return base::Fail(base::Wrapf(cause, "mtls: failed to encode RSA public key: {}", cause));
  }
  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
  base::Bytes ints;
  appendDERUnsigned(ints, bnBytes(n.get()));
  appendDERUnsigned(ints, bnBytes(e.get()));
  base::Bytes pkcs1;
  appendDER(pkcs1, kDERSequence, ints);
  return spki(kOIDRSAWithNull, pkcs1);
}

base::Result<base::Bytes> mldsaInfo(EVP_PKEY* key) {
  const MLDSAParams* params = mldsaByName(EVP_PKEY_get0_type_name(key));
  // An unknown type name leaves params null; the size is then 0 and the test below stops before
  // params is used.
  base::Bytes pub(params ? params->public_key_size : 0);
  size_t len = pub.size();
  if (!params || EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    base::Error cause = opensslError("missing public key");
    return base::Fail(base::Wrapf(cause, "mtls: failed to encode ML-DSA public key: {}", cause));
  }
  // The prefix's length byte, 9, already counts the arc appended next: the table holds eight
  // content bytes.
  base::Bytes alg(std::begin(kOIDMLDSAPrefix), std::end(kOIDMLDSAPrefix));
  alg.push_back(params->oid_arc);
  return spki(alg, pub);
}

}  // namespace

base::Result<base::Bytes> publicKeyInfo(EVP_PKEY* key, KeyKind kind) {
  switch (kind) {
    case KeyKind::kEd25519:
      return ed25519Info(key);
    case KeyKind::kECDSA:
      return ecdsaInfo(key);
    case KeyKind::kRSA:
      return rsaInfo(key);
    case KeyKind::kMLDSA:
      return mldsaInfo(key);
    case KeyKind::kOther:
      break;
  }
  return base::Fail(base::Errorf("mtls: unsupported private key type: {}", keyTypeName(key)));
}

// The digest covers the algorithm identifier as well as the key bits, so equal key bytes under two
// algorithms give different identities.
Identity hashPublicKeyInfo(std::span<const uint8_t> spki) {
  Identity id;
  unsigned int len = 0;
  EVP_Digest(spki.data(), spki.size(), id.hash.data(), &len, EVP_sha256(), nullptr);
  return id;
}

}  // namespace ostrel::mtls
