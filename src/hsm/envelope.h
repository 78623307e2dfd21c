// Package-internal: the seal scheme of the network kinds. A fresh data key is
// wrapped by the service; the plaintext is sealed locally under it; both go
// into the kind's envelope message. A vendor kind supplies only its service
// calls and its envelope fields.
#pragma once

#include <google/protobuf/message.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "hsm/secret.h"
#include "internal/log/logger.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::hsm {

// The local sealing's algorithm, AES-256 (the value of SecretKeyType AES256);
// the only one.
inline constexpr uint32_t kEnvelopeCipher = 1;

// cipher as 4 little-endian bytes: the associated data under which the
// service wraps the data key.
std::array<uint8_t, 4> envelopeAD(uint32_t cipher);

// Fills key from the secure random source; a failing source stops the process.
void newDataKey(secretBytes<32>& key);

// plaintext sealed, without associated data, under the AES256 secret key of
// dataKey: plaintext + 44 bytes. Errors (logged): "hsm: failed to create key:
// %w", "hsm: failed to encrypt plaintext: %w".
base::Result<base::Bytes> sealLocally(std::span<const uint8_t> dataKey,
                                      std::span<const uint8_t> plaintext);

// The inverse. Errors (logged): "hsm: failed to create key: %w" (a data key
// that is not 32 bytes), "hsm: failed to decrypt ciphertext: %w".
base::Result<base::Bytes> openLocally(std::span<const uint8_t> dataKey,
                                      std::span<const uint8_t> ciphertext);

// The binary encoding of envelope. Error (logged): "hsm: failed to encode
// ciphertext: %v".
base::Result<base::Bytes> encodeEnvelope(const ::google::protobuf::Message& envelope);

// Decodes into envelope and checks its Cipher. Errors (logged): "hsm: failed
// to decode ciphertext: %w", "hsm: invalid ciphertext: cipher %d not
// supported".
base::Error decodeEnvelope(std::span<const uint8_t> sealed, ::google::protobuf::Message& envelope,
                           uint32_t (*cipherOf)(const ::google::protobuf::Message&));

template <class M>
base::Result<M> decodeEnvelope(std::span<const uint8_t> sealed) {
  M envelope;
  auto cipherOf = [](const ::google::protobuf::Message& m) {
    return static_cast<const M&>(m).cipher();
  };
  if (base::Error err = decodeEnvelope(sealed, envelope, cipherOf)) return base::Fail(err);
  return envelope;
}

// Seal of a vendor kind: a new data key; wrap(dataKey, associated data,
// envelope), the service step, which fills the kind's service fields and
// DataKey and whose error is returned unchanged; then the local sealing and
// the encoding.
template <class M, class Wrap>
base::Result<base::Bytes> sealEnvelope(std::span<const uint8_t> plaintext, Wrap&& wrap) {
  secretBytes<32> dataKey;
  newDataKey(dataKey);
  M envelope;
  envelope.set_cipher(kEnvelopeCipher);
  const std::array<uint8_t, 4> ad = envelopeAD(kEnvelopeCipher);
  if (base::Error err = std::forward<Wrap>(wrap)(std::span<const uint8_t, 32>(dataKey.bytes),
                                                 std::span<const uint8_t>(ad), envelope))
    return base::Fail(err);
  auto ciphertext = sealLocally(dataKey.bytes, plaintext);
  if (!ciphertext) return base::Fail(ciphertext.error());
  envelope.set_ciphertext(std::string(ciphertext->begin(), ciphertext->end()));
  return encodeEnvelope(envelope);
}

// Unseal of a vendor kind: the envelope is decoded and its Cipher checked
// before any traffic; unwrap(envelope, associated data), the service step,
// gives the data key or an error that becomes "hsm: failed to unseal: %w";
// then the local opening. The data key is cleansed.
template <class M, class Unwrap>
base::Result<base::Bytes> unsealEnvelope(std::span<const uint8_t> sealed, Unwrap&& unwrap) {
  auto envelope = decodeEnvelope<M>(sealed);
  if (!envelope) return base::Fail(envelope.error());
  const std::array<uint8_t, 4> ad = envelopeAD(envelope->cipher());
  base::Result<base::Bytes> dataKey =
      std::forward<Unwrap>(unwrap)(std::as_const(*envelope), std::span<const uint8_t>(ad));
  if (!dataKey)
    return base::Fail(base::Wrapf(dataKey.error(), "hsm: failed to unseal: {}", dataKey.error()));
  auto plaintext = openLocally(*dataKey, base::AsBytes(envelope->ciphertext()));
  if (!dataKey->empty()) OPENSSL_cleanse(dataKey->data(), dataKey->size());
  return plaintext;
}

}  // namespace ostrel::hsm
