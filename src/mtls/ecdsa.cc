// ECDSA keys: "k2:" and the private scalar, padded to the curve's size.
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include "mtls/key_kinds.h"

namespace ostrel::mtls {

namespace {

base::Error invalidKey(base::Error cause) {
  return base::Wrapf(cause, "mtls: invalid ECDSA private key: {}", cause);
}

}  // namespace

base::Result<PKeyPtr> parseECDSA(std::string_view text) {
  // The length alone selects the curve, as the text names none: 32 bytes for P-256, 48 for P-384
  // and 66 for P-521, whose 521 bits need 66 bytes.
  size_t n = base::Base64URLDecodedLen(text.size());
  int nid;
  switch (n) {
    case 32:
      nid = NID_X9_62_prime256v1;
      break;
    case 48:
      nid = NID_secp384r1;
      break;
    case 66:
      nid = NID_secp521r1;
      break;
    default:
      return base::Fail(base::Errorf("mtls: invalid ECDSA private key length {}", n));
  }
  auto scalar = decodeSecret(text);
  if (!scalar) return base::Fail(invalidKey(scalar.error()));
  // The first length was worked out from the text size; BN_bin2bn below reads n bytes, so the
  // decoded size has to match.
  if (scalar->size() != n)
    return base::Fail(base::Errorf("mtls: invalid ECDSA private key length {}", scalar->size()));

  ECGroupPtr group(EC_GROUP_new_by_curve_name(nid));
  BNCtxPtr bn_ctx(BN_CTX_secure_new());
  BNPtr d(BN_secure_new());
  if (!group || !bn_ctx || !d || !BN_bin2bn(scalar->data(), static_cast<int>(n), d.get()))
    return base::Fail(invalidKey(opensslError("out of memory")));
  // A private scalar must lie between 1 and the group order minus 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return base::Fail(invalidKey(base::Error::New("invalid private key")));

  ECPointPtr pub(EC_POINT_new(group.get()));
  // Sized for the largest curve: one format byte and two 66-byte coordinates, 133 in all.
  uint8_t point[1 + 2 * 66];
  size_t point_len = 0;
  // The text holds only the scalar, so the public point is recomputed as scalar times generator
  // and handed over with it below.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      (point_len = EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point,
                                      sizeof point, bn_ctx.get())) == 0)
    return base::Fail(invalidKey(opensslError("cannot derive the public key")));

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, point_len))
    return base::Fail(invalidKey(opensslError("out of memory")));
  auto key = keyFromParams("EC", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return base::Fail(invalidKey(key.error()));
  return key;
}

base::Result<std::string> marshalECDSA(EVP_PKEY* key) {
  BNPtr d = getBN(key, OSSL_PKEY_PARAM_PRIV_KEY);
  // Rounds bits up to bytes: 521 gives 66 and 256 gives 32.
  SecretBytes buf((EVP_PKEY_get_bits(key) + 7) / 8);
  // Padding keeps leading zero bytes. Without it a small scalar would come out shorter, and
  // parseECDSA, which goes by length, would refuse it.
  if (!d || buf.size() == 0 || BN_bn2binpad(d.get(), buf.data(), static_cast<int>(buf.size())) < 0)
    return base::Fail(base::Error::New("mtls: invalid ECDSA private key"));
  return "k2:" + base::EncodeBase64URL(buf.span());
}

}  // namespace ostrel::mtls
