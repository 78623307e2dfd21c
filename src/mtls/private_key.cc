/*
 * Wraps private keys of four kinds in one immutable shared state: the key object, its kind, its
 * encoded public half and the identity hashed from that encoding. NewPrivateKey checks a given key
 * object, UnmarshalText picks a parser by the three-character tag, and both end in wrap;
 * ParsePrivateKey and GenerateKey go through these two. Sign and MarshalText later switch on the
 * stored kind, so the kind passed to wrap must match the key object. Without a state there is no
 * key, and the accessors test for that first.
 */
#include "mtls/private_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "mtls/key_kinds.h"
#include "mtls/ossl.h"
#include "mtls/public_key.h"

namespace ostrel::mtls {

struct PrivateKey::State {
  PKeyPtr key;
  KeyKind kind;
  // Qualified because the plain name would find the member function PrivateKey::Identity here.
  mtls::Identity identity;
  // The encoding that identity was hashed from; Public decodes it again.
  base::Bytes public_key_info;
};

namespace {

// Lets Identity return a reference even when there is no state.
const mtls::Identity kNoIdentity;

base::Error unsupported(const EVP_PKEY* key) {
  return base::Errorf("mtls: unsupported private key type: {}", keyTypeName(key));
}

base::Error signFailed(base::Error cause) {
  return base::Wrapf(cause, "mtls: failed to sign: {}", cause);
}

// Null for kNone: signDigest then sets no signature digest for PKCS #1 v1.5 and refuses PSS.
const EVP_MD* digestOf(Hash h) {
  switch (h) {
    case Hash::kSHA256:
      return EVP_sha256();
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    case Hash::kNone:
      break;
  }
  return nullptr;
}

// Ed25519 and ML-DSA: one pass over the message itself.
base::Result<base::Bytes> signMessage(EVP_PKEY* key, std::span<const uint8_t> msg) {
  MDCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The digest name stays null because these schemes do their own hashing. The first
  // EVP_DigestSign has no buffer and only asks for the length.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
    return base::Fail(signFailed(opensslError("signing failed")));
  base::Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    return base::Fail(signFailed(opensslError("signing failed")));
  sig.resize(len);
  return sig;
}

// ECDSA and RSA: the digest is signed as given.
base::Result<base::Bytes> signDigest(EVP_PKEY* key, KeyKind kind, std::span<const uint8_t> digest,
                                     const SignerOpts& opts) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
    return base::Fail(signFailed(opensslError("signing failed")));
  if (kind == KeyKind::kRSA) {
    const EVP_MD* md = digestOf(opts.hash);
    // PSS hashes within its padding and takes its salt length from the digest, so kNone cannot
    // work here.
    if (opts.pss && !md)
      return base::Fail(base::Error::New("mtls: RSA-PSS signing needs a digest algorithm"));
    // Padding goes first, since OpenSSL accepts a salt length only in PSS mode. With a digest set,
    // the input must have that digest's size, 32 bytes for SHA-256.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                     opts.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1 ||
        (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
        (opts.pss && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1))
      return base::Fail(signFailed(opensslError("signing failed")));
  }
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return base::Fail(signFailed(opensslError("signing failed")));
  base::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return base::Fail(signFailed(opensslError("signing failed")));
  // The first call gave an upper bound. ECDSA signatures are DER and vary in length: for P-256 the
  // bound is 72 bytes, but many signatures take 70 or 71.
  sig.resize(len);
  return sig;
}

}  // namespace

// The reference points into the shared state and ends with the last PrivateKey holding it;
// UnmarshalText may drop that one.
const mtls::Identity& PrivateKey::Identity() const noexcept {
  return state_ ? state_->identity : kNoIdentity;
}

PKeyPtr PrivateKey::Public() const {
  if (!state_) return nullptr;
  // d2i_PUBKEY advances the pointer it is given, hence the local copy.
  const unsigned char* p = state_->public_key_info.data();
  return PKeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(state_->public_key_info.size())));
}

EVP_PKEY* PrivateKey::Private() const noexcept { return state_ ? state_->key.get() : nullptr; }

base::Result<base::Bytes> PrivateKey::Sign(std::span<const uint8_t> digest,
                                           const SignerOpts& opts) const {
  if (!state_) return base::Fail(unsupported(nullptr));
  switch (state_->kind) {
    case KeyKind::kEd25519:
    case KeyKind::kMLDSA:
      // A named hash means the caller has already hashed; signing that digest as if it were the
      // message would give a signature for other data.
      if (opts.hash != Hash::kNone) {
        return base::Fail(base::Errorf("mtls: {} signs the message itself, not a digest",
                                       EVP_PKEY_get0_type_name(state_->key.get())));
      }
      return signMessage(state_->key.get(), digest);
    case KeyKind::kECDSA:
    case KeyKind::kRSA:
      return signDigest(state_->key.get(), state_->kind, digest, opts);
    case KeyKind::kOther:
      break;
  }
  return base::Fail(unsupported(state_->key.get()));
}

base::Result<std::string> PrivateKey::MarshalText() const {
  if (!state_) return base::Fail(unsupported(nullptr));
  EVP_PKEY* key = state_->key.get();
  switch (state_->kind) {
    case KeyKind::kEd25519:
      return marshalEd25519(key);
    case KeyKind::kECDSA:
      return marshalECDSA(key);
    case KeyKind::kRSA:
      return marshalRSA(key);
    case KeyKind::kMLDSA:
      return marshalMLDSA(key);
    case KeyKind::kOther:
      break;
  }
  return base::Fail(unsupported(key));
}

std::string PrivateKey::String() const {
  auto text = MarshalText();
  return text ? std::move(*text) : std::string();
}

base::Error PrivateKey::UnmarshalText(std::string_view text) {
  // A bare tag such as "k1:" passes with an empty rest, which the parser then judges.
  if (text.size() < 3) return base::Error::New("mtls: invalid private key");
  std::string_view tag = text.substr(0, 3);
  std::string_view rest = text.substr(3);
  // Starts out failed, so an unknown tag, "K1:" included, reports this error.
  base::Result<PKeyPtr> key = base::Fail(base::Error::New("mtls: invalid private key"));
  KeyKind kind = KeyKind::kOther;
  if (tag == "k1:") {
    key = parseEd25519(rest), kind = KeyKind::kEd25519;
  } else if (tag == "k2:") {
    key = parseECDSA(rest), kind = KeyKind::kECDSA;
  } else if (tag == "k3:") {
    key = parseRSA(rest), kind = KeyKind::kRSA;
  } else if (tag == "k4:") {
    key = parseMLDSA(rest), kind = KeyKind::kMLDSA;
  }
  if (!key) return key.error();
  auto wrapped = wrap(std::move(*key), kind);
  if (!wrapped) return wrapped.error();
  // Assigned only after parsing and wrapping succeed, which keeps the old key on failure. Earlier
  // copies keep the old state.
  state_ = std::move(wrapped->state_);
  return {};
}

base::Result<PrivateKey> PrivateKey::wrap(PKeyPtr key, KeyKind kind) {
  auto info = publicKeyInfo(key.get(), kind);
  if (!info) return base::Fail(info.error());
  // Must run before the encoding is moved into the state.
  mtls::Identity id = hashPublicKeyInfo(*info);
  return PrivateKey(
      std::make_shared<const State>(State{std::move(key), kind, id, std::move(*info)}));
}

base::Result<PrivateKey> NewPrivateKey(EVP_PKEY* key) {
  KeyKind kind = kindOf(key);
  if (kind == KeyKind::kOther) return base::Fail(unsupported(key));
  // A key object that was never filled has no size; OpenSSL must not be asked
  // for its parameters.
  if (EVP_PKEY_get_bits(key) <= 0) return base::Fail(emptyKeyError(kind));
  // A public key is reported by its type, an object with neither half as an invalid key.
  if (!hasPrivate(key, kind)) {
    if (!hasPublic(key, kind)) return base::Fail(emptyKeyError(kind));
    return base::Fail(unsupported(key));
  }
  if (kind != KeyKind::kRSA) {
    // The new PKeyPtr releases one reference, so it needs its own beside the caller's.
    EVP_PKEY_up_ref(key);
    return PrivateKey::wrap(PKeyPtr(key), kind);
  }
  if (base::Error err = checkRSAExponent(key)) return base::Fail(err);
  // The identity comes first, then the CRT values.
  auto info = publicKeyInfo(key, kind);
  // Only the error counts here; wrap encodes the public half again.
  if (!info) return base::Fail(info.error());
  auto precomputed = precomputeRSA(key);
  if (!precomputed) return base::Fail(precomputed.error());
  return PrivateKey::wrap(std::move(*precomputed), kind);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  PrivateKey key;
  if (base::Error err = key.UnmarshalText(text)) return base::Fail(err);
  return key;
}

base::Result<PrivateKey> GenerateKey() {
  SecretBytes seed(32);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    base::Error cause = opensslError("no random bytes");
    return base::Fail(base::Wrapf(cause, "mtls: failed to generate key: {}", cause));
  }
  // The id must be one that mldsaByID knows, as its result is dereferenced at once.
  auto key = mldsaFromSeed(*mldsaByID(0xe0), seed.span());
  if (!key) {
    return base::Fail(base::Wrapf(key.error(), "mtls: failed to generate key: {}", key.error()));
  }
  // NewPrivateKey takes its own reference, so the key outlives this local owner.
  return NewPrivateKey(key->get());
}

}  // namespace ostrel::mtls
