// Private keys: a signing key of one of four kinds (Ed25519, ECDSA on P-256,
// P-384 or P-521, RSA with two primes, ML-DSA) with the identity of its public
// key, and their compact text forms "k1:" to "k4:". API keys are ML-DSA-44
// keys in that form.
#pragma once

#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "mtls/identity.h"
#include "mtls/pkey.h"

namespace ostrel::mtls {

enum class KeyKind;

// The digest algorithm whose output Sign receives. kNone: Ed25519 and ML-DSA
// sign the message itself; RSA then signs the bytes without a DigestInfo.
enum class Hash { kNone, kSHA256, kSHA384, kSHA512 };

struct SignerOpts {
  Hash hash = Hash::kNone;
  // RSA only: PSS with a salt as long as the digest instead of PKCS #1 v1.5.
  bool pss = false;
};

// A signing party as certificate makers need it. Randomness, where a scheme
// needs it, comes from OpenSSL's own secure generator.
template <class S>
concept Signer = requires(const S& s, std::span<const uint8_t> digest, const SignerOpts& opts) {
  { s.Identity() } -> std::convertible_to<Identity>;
  { s.Public() } -> std::same_as<PKeyPtr>;
  { s.Sign(digest, opts) } -> std::same_as<base::Result<base::Bytes>>;
};

// A private key and the identity of its public key, computed once when the key
// is made. Copies share one immutable key object, so any number of threads
// may use one PrivateKey at once; UnmarshalText replaces the key and must not
// race with other uses of the same PrivateKey object. The default value holds
// no key. Deliberately without a printer: String is the secret key text.
class PrivateKey {
 public:
  PrivateKey() = default;

  // The zero identity when there is no key.
  const mtls::Identity& Identity() const noexcept;
  // A new key object holding only the public half; nullptr when there is no key.
  PKeyPtr Public() const;
  // The wrapped key object, owned by this key (and its copies); for TLS and
  // certificate signing. It must not be modified.
  EVP_PKEY* Private() const noexcept;

  // Signs as the wrapped key signs: digest is the message for Ed25519 and
  // ML-DSA, the digest of opts.hash for ECDSA and RSA.
  base::Result<base::Bytes> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) const;

  // The text form "k1:"..."k4:" of the key.
  base::Result<std::string> MarshalText() const;
  // The text form, or "" when MarshalText fails.
  std::string String() const;
  // Parses a text form and replaces the key; on error the key is unchanged.
  base::Error UnmarshalText(std::string_view text);

 private:
  struct State;
  friend base::Result<PrivateKey> NewPrivateKey(EVP_PKEY* key);
  // Takes over a checked key of a known kind and computes its identity.
  static base::Result<PrivateKey> wrap(PKeyPtr key, KeyKind kind);
  explicit PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

static_assert(Signer<PrivateKey>);

// A new random ML-DSA-44 key: an API key.
base::Result<PrivateKey> GenerateKey();

// Wraps an existing private key object (taking a reference of its own) and
// computes its identity. Accepted: Ed25519, ECDSA on P-256/P-384/P-521, RSA
// with two primes and a public exponent below 2^32, ML-DSA.
base::Result<PrivateKey> NewPrivateKey(EVP_PKEY* key);

// The key of a text form.
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

}  // namespace ostrel::mtls
