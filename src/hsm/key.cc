/*
 * Implements the software HSM, whose secret is held in memory and never used directly as a cipher
 * key. Each operation first checks that the key is set, then derives a fresh 32-byte value under
 * its own label: the API-key label with the caller's context for signing keys, the root-key label
 * for sealing. Seal and Unseal rebuild the same sealing key on each call, so nothing but the
 * secret and the cipher has to be kept between calls. ParseKey and GenerateKey are the two ways to
 * a usable key.
 */
#include "hsm/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/base64.h"
#include "base/panic.h"
#include "hsm/new_private_key.h"
#include "hsm/secret.h"
#include "internal/crypto/derive_key.h"
#include "internal/crypto/fips.h"
#include "internal/sys/cpu.h"
#include "key/secret_key.h"

namespace ostrel::hsm {
namespace {

// The derivation labels are part of the stored format: every sealed root key
// and every derived API and node key depends on them. Never change them.
constexpr std::string_view kAPIKeyLabel = "ostrel:api-key:1";
constexpr std::string_view kRootKeyLabel = "ostrel:root-key:1";
// Stops the build when an edit changes a label's length: 7 + 8 + 1 = 16 bytes and 7 + 9 + 1 = 17.
static_assert(kAPIKeyLabel.size() == 16 && kRootKeyLabel.size() == 17);

constexpr std::string_view kPrefix = "hsm:";
constexpr std::string_view kAES256 = "aes256:";
constexpr std::string_view kChaCha20 = "chacha20:";

// The secret key that seals the root key.
base::Result<key::SecretKey> rootSealingKey(std::span<const uint8_t, 32> hsmKey,
                                            key::SecretKeyType cipher) {
  // The FIPS rule first: a refused cipher needs no derivation.
  if (base::Error err = key::CheckFIPS(cipher)) return base::Fail(err);
  secretBytes<32> k;
  internal::crypto::DeriveKey(EVP_sha256(), hsmKey, base::AsBytes(kRootKeyLabel), {}, k.bytes);
  return key::NewSecretKey(cipher, k.bytes);
}

}  // namespace

Key& Key::operator=(const Key& other) {
  // Overwrites the old secret in place, so no copy of it stays behind in this object.
  key_ = other.key_;
  cipher_ = other.cipher_;
  return *this;
}

Key::~Key() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Key::checkSet() const {
  // A default-made key holds neither cipher, which is how it is told from a set one.
  if (cipher_ != key::SecretKeyType::AES256 && cipher_ != key::SecretKeyType::ChaCha20)
    base::Panic("hsm: usage of empty or uninitialized key");
}

std::string Key::String() const {
  checkSet();
  const std::string_view cipher = cipher_ == key::SecretKeyType::AES256 ? kAES256 : kChaCha20;
  std::string text;
  // 32 bytes make 44 base64 characters, so the text takes 4 + 7 + 44 = 55 or 4 + 9 + 44 = 57 and
  // the secret is not scattered by regrowth of the string.
  text.reserve(kPrefix.size() + cipher.size() + 44);
  text.append(kPrefix).append(cipher).append(base::EncodeBase64(key_));
  return text;
}

std::string Key::Name() const { return "hsm:varrok:soft"; }

base::Result<mtls::PrivateKey> Key::PrivateKey(const base::Context&,
                                               std::span<const uint8_t> context) {
  checkSet();
  secretBytes<32> seed;
  internal::crypto::DeriveKey(EVP_sha256(), key_, base::AsBytes(kAPIKeyLabel), context, seed.bytes);
  return newPrivateKey(seed.bytes);
}

base::Result<base::Bytes> Key::Seal(const base::Context&, std::span<const uint8_t> plaintext) {
  checkSet();
  // The FIPS rule is applied here on every call, so a ChaCha20 key parsed before the mode was
  // turned on is refused from then on.
  auto sk = rootSealingKey(key_, cipher_);
  if (!sk) return base::Fail(sk.error());
  return sk->Encrypt(plaintext);
}

base::Result<base::Bytes> Key::Unseal(const base::Context&, std::span<const uint8_t> sealed) {
  checkSet();
  auto sk = rootSealingKey(key_, cipher_);
  if (!sk) return base::Fail(sk.error());
  return sk->Decrypt(sealed);
}

base::Result<Key> ParseKey(std::string_view text) {
  if (!text.starts_with(kPrefix))
    return base::Fail(base::Error::New("hsm: invalid key: missing 'hsm:' prefix"));
  text.remove_prefix(kPrefix.size());
  key::SecretKeyType cipher;
  if (text.starts_with(kAES256)) {
    cipher = key::SecretKeyType::AES256;
    text.remove_prefix(kAES256.size());
  } else if (text.starts_with(kChaCha20)) {
    if (internal::crypto::FIPSEnabled())
      return base::Fail(base::Error::New("hsm: invalid key: cipher not supported by FIPS module"));
    cipher = key::SecretKeyType::ChaCha20;
    text.remove_prefix(kChaCha20.size());
  } else {
    return base::Fail(base::Error::New("hsm: invalid key: cipher not supported"));
  }
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return base::Fail(decoded.error());
  Key k;
  // The verdict is kept until after the cleansing, so the decoded bytes are wiped for a wrong
  // length too.
  const bool ok = decoded->size() == k.key_.size();
  if (ok) {
    std::copy(decoded->begin(), decoded->end(), k.key_.begin());
    k.cipher_ = cipher;
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!ok) return base::Fail(base::Error::New("hsm: invalid key length"));
  // Key declares no move, so this copies; the local key's destructor then wipes its own bytes.
  return k;
}

base::Result<Key> GenerateKey(const internal::crypto::RandomSource& random) {
  Key k;
  if (base::Error err = internal::crypto::ReadRandom(random, k.key_)) return base::Fail(err);
  // Set only after the random read has succeeded, so a key with a cipher always has its bytes.
  k.cipher_ = internal::crypto::FIPSEnabled() || internal::sys::SupportsAES()
                  ? key::SecretKeyType::AES256
                  : key::SecretKeyType::ChaCha20;
  return k;
}

}  // namespace ostrel::hsm
