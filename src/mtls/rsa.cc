// RSA keys with two primes: "k3:" and E, P, Q and D as length-prefixed
// big-endian numbers.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "mtls/key_kinds.h"

namespace ostrel::mtls {

namespace {

// Keeps the cause attached to the new error and also repeats its text in the message.
base::Error invalidKey(base::Error cause) {
  return base::Wrapf(cause, "mtls: invalid RSA private key: {}", cause);
}

// [2-byte big-endian length][that many bytes of an unsigned number].
base::Result<BNPtr> readParam(std::span<const uint8_t>& in) {
  // This check also keeps the subtraction in the length test below from wrapping around.
  if (in.size() < 2) return base::Fail(base::Error::New("invalid length encoding"));
  // The prefix 01 00 means 256 bytes, the usual size of D in a 2048-bit key. The largest length is
  // 65535, so the cast to int below cannot overflow.
  size_t len = size_t{in[0]} << 8 | in[1];
  if (len == 0) return base::Fail(base::Error::New("parameter length is zero"));
  if (len > in.size() - 2) return base::Fail(base::Errorf("parameter length {} exceeds data", len));
  // The numbers read here are secret, so they come from OpenSSL's secure heap if the process has
  // set one up.
  BNPtr bn(BN_secure_new());
  if (!bn || !BN_bin2bn(in.data() + 2, static_cast<int>(len), bn.get()))
    return base::Fail(opensslError("out of memory"));
  in = in.subspan(2 + len);
  return bn;
}

// Builds the key from its two primes; OpenSSL derives the CRT values.
base::Result<PKeyPtr> assemble(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                               const BIGNUM* q) {
  // The builder keeps pointers to the pushed numbers rather than copies, so the caller's BIGNUMs
  // must outlive the keyFromParams call.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
      !OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_RSA_DERIVE_FROM_PQ, 1))
    return base::Fail(opensslError("out of memory"));
  return keyFromParams("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

// Writes the form readParam reads. Two bytes hold the length, so the caller must first make sure
// the number takes at most 65535 bytes; marshalRSA does. A number of 256 bytes gets the prefix 01
// 00.
void appendParam(SecretBytes& out, const BIGNUM* bn) {
  size_t len = BN_num_bytes(bn);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  SecretBytes b(len);
  BN_bn2bin(bn, b.data());
  out.append(b.span());
}

}  // namespace

base::Result<PKeyPtr> parseRSA(std::string_view text) {
  auto data = decodeSecret(text);
  if (!data) return base::Fail(data.error());
  std::span<const uint8_t> in = data->span();
  // E takes six bytes, a 2-byte length and four of value, so this check covers all reads of E
  // below.
  if (in.size() < 6)
    return base::Fail(base::Error::New("mtls: invalid RSA private key parameter E"));
  unsigned e_len = unsigned{in[0]} << 8 | in[1];
  // Unlike P, Q and D, the exponent has a fixed width: 65537 is stored as 00 04 00 01 00 01.
  if (e_len != 4)
    return base::Fail(base::Errorf(
        "mtls: invalid RSA private key parameter E: invalid encoding length {}", e_len));
  BNPtr e(BN_new());
  if (!e || !BN_bin2bn(in.data() + 2, 4, e.get())) return base::Fail(opensslError("out of memory"));
  in = in.subspan(6);

  BNPtr params[3];
  const char* names[3] = {"P", "Q", "D"};
  for (int i = 0; i < 3; ++i) {
    // On success readParam moves in past the number it read, so the loop must keep the stored
    // order P, Q, D.
    auto bn = readParam(in);
    if (!bn) {
      return base::Fail(base::Wrapf(bn.error(), "mtls: invalid RSA private key parameter {}: {}",
                                    names[i], bn.error()));
    }
    params[i] = std::move(*bn);
  }
  if (!in.empty())
    return base::Fail(
        base::Error::New("mtls: invalid RSA private key: private key contains additional data"));
  const BIGNUM* p = params[0].get();
  const BIGNUM* q = params[1].get();
  const BIGNUM* d = params[2].get();

  // The modulus is not stored: it is the product of the primes.
  BNCtxPtr bn_ctx(BN_CTX_new());
  BNPtr n(BN_new());
  // P and Q may take 65535 bytes each, so this product can exceed a million bits; its size is
  // therefore checked before OpenSSL builds a key from it.
  if (!bn_ctx || !n || BN_mul(n.get(), p, q, bn_ctx.get()) != 1)
    return base::Fail(invalidKey(opensslError("out of memory")));
  // OpenSSL cannot use a larger key, and checking one costs seconds.
  if (BN_num_bits(n.get()) > OPENSSL_RSA_MAX_MODULUS_BITS)
    return base::Fail(invalidKey(base::Error::New("modulus too large")));
  auto key = assemble(n.get(), e.get(), d, p, q);
  if (!key) return base::Fail(invalidKey(key.error()));
  PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  // Building the key does not prove that its numbers belong together; this checks the primes and
  // that D matches E.
  if (!check || EVP_PKEY_check(check.get()) != 1)
    return base::Fail(invalidKey(opensslError("key check failed")));
  return key;
}

base::Result<std::string> marshalRSA(EVP_PKEY* key) {
  BNPtr e = getBN(key, OSSL_PKEY_PARAM_RSA_E);
  BNPtr p = getBN(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  BNPtr q = getBN(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  BNPtr d = getBN(key, OSSL_PKEY_PARAM_RSA_D);
  // An exponent over 32 bits would not fit its 4-byte field, so this test lets the padded write
  // below succeed.
  if (!e || !p || !q || !d || BN_num_bits(e.get()) > 32)
    return base::Fail(base::Error::New("mtls: invalid RSA private key"));
  for (const BIGNUM* bn : {p.get(), q.get(), d.get()})
    if (BN_num_bytes(bn) > 0xffff)
      return base::Fail(base::Error::New("mtls: RSA private key too large for its text form"));
  SecretBytes out;
  // Six bytes for E and three 2-byte prefixes, then the numbers. With 128-byte primes and a
  // 256-byte D that makes 524 bytes, reserved at once so the secret buffer need not grow.
  out.reserve(6 + 6 + BN_num_bytes(p.get()) + BN_num_bytes(q.get()) + BN_num_bytes(d.get()));
  uint8_t e_field[6] = {0, 4};
  BN_bn2binpad(e.get(), e_field + 2, 4);
  out.append(e_field);
  appendParam(out, p.get());
  appendParam(out, q.get());
  appendParam(out, d.get());
  return "k3:" + base::EncodeBase64URL(out.span());
}

// Applies the exponent limit of the text form and puts the offending value in the message. 65537
// has 17 bits and passes; 4294967297 has 33 and is refused.
base::Error checkRSAExponent(EVP_PKEY* key) {
  BNPtr e = getBN(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return base::Error::New("mtls: invalid RSA private key");
  if (BN_num_bits(e.get()) <= 32) return {};
  // OpenSSL allocates this string, so it is released with OPENSSL_free once the message has been
  // formatted; if the conversion fails, the message shows "?".
  char* dec = BN_bn2dec(e.get());
  base::Error err = base::Errorf("mtls: public RSA exponent {} is too large", dec ? dec : "?");
  OPENSSL_free(dec);
  return err;
}

// Returns a key that carries its CRT values: the same key if it has all three, else one rebuilt
// from its numbers by assemble.
base::Result<PKeyPtr> precomputeRSA(EVP_PKEY* key) {
  // The text form holds exactly two primes, so other keys are refused here
  // rather than written into a text that cannot be read back.
  if (getBN(key, OSSL_PKEY_PARAM_RSA_FACTOR3))
    return base::Fail(base::Error::New("mtls: unsupported RSA private key: more than two primes"));
  BNPtr p = getBN(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  BNPtr q = getBN(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!p || !q)
    return base::Fail(base::Error::New("mtls: unsupported RSA private key: missing primes"));
  if (getBN(key, OSSL_PKEY_PARAM_RSA_EXPONENT1) && getBN(key, OSSL_PKEY_PARAM_RSA_EXPONENT2) &&
      getBN(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) {
    // The returned PKeyPtr will drop one reference, so one is added here and the caller's own
    // stays valid.
    EVP_PKEY_up_ref(key);
    return PKeyPtr(key);
  }
  BNPtr n = getBN(key, OSSL_PKEY_PARAM_RSA_N);
  BNPtr e = getBN(key, OSSL_PKEY_PARAM_RSA_E);
  BNPtr d = getBN(key, OSSL_PKEY_PARAM_RSA_D);
  if (!n || !e || !d) return base::Fail(base::Error::New("mtls: invalid RSA private key"));
  auto rebuilt = assemble(n.get(), e.get(), d.get(), p.get(), q.get());
  if (!rebuilt) return base::Fail(invalidKey(rebuilt.error()));
  return rebuilt;
}

}  // namespace ostrel::mtls
