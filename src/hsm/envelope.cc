#include "hsm/envelope.h"

#include "base/panic.h"
#include "internal/crypto/random.h"
#include "key/secret_key.h"

namespace ostrel::hsm {

namespace log = internal::log;

std::array<uint8_t, 4> envelopeAD(uint32_t cipher) {
  return {static_cast<uint8_t>(cipher), static_cast<uint8_t>(cipher >> 8),
          static_cast<uint8_t>(cipher >> 16), static_cast<uint8_t>(cipher >> 24)};
}

void newDataKey(secretBytes<32>& key) {
  if (base::Error err = internal::crypto::ReadRandom(key.bytes))
    base::Panic("hsm: failed to generate data key: " + err.Message());
}

base::Result<base::Bytes> sealLocally(std::span<const uint8_t> dataKey,
                                      std::span<const uint8_t> plaintext) {
  auto sk = key::NewSecretKey(key::SecretKeyType::AES256, dataKey);
  if (!sk) return base::Fail(log::NewError(sk.error(), "hsm: failed to create key: {}", sk.error()));
  auto ciphertext = sk->Encrypt(plaintext);
  if (!ciphertext)
    return base::Fail(log::NewError(ciphertext.error(), "hsm: failed to encrypt plaintext: {}",
                                    ciphertext.error()));
  return ciphertext;
}

base::Result<base::Bytes> openLocally(std::span<const uint8_t> dataKey,
                                      std::span<const uint8_t> ciphertext) {
  auto sk = key::NewSecretKey(key::SecretKeyType::AES256, dataKey);
  if (!sk) return base::Fail(log::NewError(sk.error(), "hsm: failed to create key: {}", sk.error()));
  auto plaintext = sk->Decrypt(ciphertext);
  if (!plaintext)
    return base::Fail(log::NewError(plaintext.error(), "hsm: failed to decrypt ciphertext: {}",
                                    plaintext.error()));
  return plaintext;
}

base::Result<base::Bytes> encodeEnvelope(const ::google::protobuf::Message& envelope) {
  auto encoded = sdk::kms::protobuf::EncodeBinary(envelope);
  if (!encoded)
    return base::Fail(log::NewError("hsm: failed to encode ciphertext: {}", encoded.error()));
  return encoded;
}

base::Error decodeEnvelope(std::span<const uint8_t> sealed, ::google::protobuf::Message& envelope,
                           uint32_t (*cipherOf)(const ::google::protobuf::Message&)) {
  if (base::Error err = sdk::kms::protobuf::DecodeBinary(sealed, envelope))
    return log::NewError(err, "hsm: failed to decode ciphertext: {}", err);
  if (const uint32_t cipher = cipherOf(envelope); cipher != kEnvelopeCipher)
    return log::NewError("hsm: invalid ciphertext: cipher {} not supported", cipher);
  return {};
}

}  // namespace ostrel::hsm
