// Ed25519 keys: "k1:" and the 32-byte seed.
#include <openssl/err.h>

#include "mtls/key_kinds.h"

namespace ostrel::mtls {

base::Result<PKeyPtr> parseEd25519(std::string_view text) {
  size_t n = base::Base64URLDecodedLen(text.size());
  // Tested on the encoded length first, so text of the wrong size is turned down before any secret
  // is decoded.
  if (n != 32) return base::Fail(base::Errorf("mtls: invalid EdDSA private key length {}", n));
  auto seed = decodeSecret(text);
  if (!seed) return base::Fail(seed.error());
  if (seed->size() != 32)
    return base::Fail(base::Errorf("mtls: invalid EdDSA private key length {}", seed->size()));
  // The 64-byte key (seed, then public key) is derived as RFC 8032 defines.
  PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), 32));
  if (!key) {
    base::Error cause = opensslError("key derivation failed");
    return base::Fail(base::Wrapf(cause, "mtls: invalid EdDSA private key: {}", cause));
  }
  return key;
}

base::Result<std::string> marshalEd25519(EVP_PKEY* key) {
  SecretBytes seed(32);
  size_t len = seed.size();
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so both
  // the call and the count are checked.
  if (EVP_PKEY_get_raw_private_key(key, seed.data(), &len) != 1 || len != seed.size()) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be mistaken for the
    // failure of a later call.
    ERR_clear_error();
    return base::Fail(base::Error::New("mtls: invalid EdDSA private key"));
  }
  return "k1:" + base::EncodeBase64URL(seed.span());
}

}  // namespace ostrel::mtls
