/*
 * Seals, unseals and derives keys by way of a secret key held on another cluster, with a new
 * client for each call. Seal asks that cluster for a data key, encrypts the plaintext here and
 * stores the wrapped data key beside the ciphertext in a protobuf envelope; Unseal has the data
 * key decrypted there and opens the ciphertext here. PrivateKey uses a remote MAC as the seed for
 * newPrivateKey. Each reply passes through only, which insists on one response.
 */
#include "hsm/ostrel.h"

#include <openssl/crypto.h>

#include <string>

#include "hsm/derivation.h"
#include "hsm/envelope.h"
#include "hsm/new_private_key.h"
#include "hsm/sanitize.h"
#include "internal/protobuf/hsm.pb.h"
#include "key/secret_key.h"
#include "sdk/kms/client.h"

namespace ostrel::hsm {
namespace {

// Nothing of this kind is logged: its errors are only returned, each with its
// cause's text after the colon.
base::Error failure(std::string_view what, const base::Error& cause) {
  return base::Errorf("hsm: failed to {}: {}", what, cause);
}

// The other cluster's failure; its text is cleaned first, since it may end
// up in a log line.
base::Error remoteFailure(std::string_view what, const base::Error& cause) {
  return base::Errorf("hsm: failed to {}: {}", what, thalesSanitize(cause.Message()));
}

// The one response of a batch of one request.
template <class R>
base::Result<R> only(base::Result<std::vector<R>> r, std::string_view what) {
  if (!r) return base::Fail(remoteFailure(what, r.error()));
  // This also guards front(), which is undefined on an empty vector. The text is made here, so it
  // takes failure and needs no cleaning.
  if (r->size() != 1)
    return base::Fail(failure(
        what, base::Errorf("kms: {} responses for one request", r->size())));
  return std::move(r->front());
}

void cleanse(base::Bytes& b) {
  // OPENSSL_cleanse is not optimised away, as a plain memset of a buffer about to die may be.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

std::string Ostrel::Name() const { return "hsm:varrok:ostrel"; }

base::Result<std::unique_ptr<sdk::kms::Client>> Ostrel::newClient() const {
  sdk::kms::Config cfg;
  cfg.Endpoints = Endpoints;
  // With a null APIKey the config carries none, and NewClient fails if no client certificate
  // stands in for it.
  if (APIKey) cfg.APIKey = *APIKey;
  cfg.TLS = TLS;
  return sdk::kms::NewClient(std::move(cfg));
}

base::Result<base::Bytes> Ostrel::Seal(const base::Context& ctx,
                                       std::span<const uint8_t> plaintext) {
  auto client = newClient();
  if (!client) return base::Fail(failure("seal", client.error()));
  // Cipher 1 gives the bytes 1, 0, 0, 0. Unseal rebuilds them from the envelope, and they must
  // match for the data key to open.
  const std::array<uint8_t, 4> ad = envelopeAD(kEnvelopeCipher);
  const sdk::kms::GenerateKeyRequest req{
      .Name = Key, .AssociatedData = base::Bytes(ad.begin(), ad.end()), .Length = 32};
  auto generated = only((*client)->GenerateKey(ctx, Enclave, std::span(&req, 1)), "seal");
  if (!generated) return base::Fail(generated.error());
  auto sk = key::NewSecretKey(key::SecretKeyType::AES256, generated->Plaintext);
  // Wiped before sk is checked, so the failure path leaves no data key in this buffer either.
  cleanse(generated->Plaintext);
  if (!sk) return base::Fail(failure("create sealing key", sk.error()));
  auto ciphertext = sk->Encrypt(plaintext);
  if (!ciphertext) return base::Fail(failure("seal", ciphertext.error()));

  pellmor::kms::TavHSMCiphertext envelope;
  envelope.set_cipher(kEnvelopeCipher);
  // The version that wrapped the data key is kept, so that Unseal can name it after newer versions
  // exist.
  envelope.set_version(static_cast<uint32_t>(generated->Version));
  envelope.set_datakey(std::string(generated->Ciphertext.begin(), generated->Ciphertext.end()));
  envelope.set_ciphertext(std::string(ciphertext->begin(), ciphertext->end()));
  return sdk::kms::protobuf::EncodeBinary(envelope);
}

base::Result<base::Bytes> Ostrel::Unseal(const base::Context& ctx,
                                         std::span<const uint8_t> sealed) {
  pellmor::kms::TavHSMCiphertext envelope;
  // Decoding comes before the client is made, so malformed input fails the same way whatever the
  // configuration; the cipher is checked only after both.
  if (base::Error err = sdk::kms::protobuf::DecodeBinary(sealed, envelope))
    return base::Fail(failure("unseal", err));
  auto client = newClient();
  if (!client) return base::Fail(failure("unseal", client.error()));
  if (envelope.cipher() != kEnvelopeCipher)
    return base::Fail(base::Error::New("hsm: invalid ciphertext: cipher not supported"));
  const std::array<uint8_t, 4> ad = envelopeAD(envelope.cipher());
  const sdk::kms::DecryptRequest req{
      .Name = Key,
      .Version = envelope.version(),
      .Ciphertext = base::Bytes(envelope.datakey().begin(), envelope.datakey().end()),
      .AssociatedData = base::Bytes(ad.begin(), ad.end())};
  auto decrypted = only((*client)->Decrypt(ctx, Enclave, std::span(&req, 1)), "unseal");
  if (!decrypted) return base::Fail(decrypted.error());
  auto sk = key::NewSecretKey(key::SecretKeyType::AES256, decrypted->Plaintext);
  cleanse(decrypted->Plaintext);
  if (!sk) return base::Fail(failure("create sealing key", sk.error()));
  auto plaintext = sk->Decrypt(base::AsBytes(envelope.ciphertext()));
  if (!plaintext) return base::Fail(failure("unseal", plaintext.error()));
  return plaintext;
}

// The MAC names no key version, so the other cluster uses its latest: once a
// new version of Key is made there, every key derived here changes (the
// administrator's API key and the node keys included).
base::Result<mtls::PrivateKey> Ostrel::PrivateKey(const base::Context& ctx,
                                                  std::span<const uint8_t> context) {
  auto client = newClient();
  if (!client) return base::Fail(failure("generate private key", client.error()));
  const sdk::kms::MACRequest req{.Name = Key, .Message = prefixSeed(context)};
  auto mac = only((*client)->MAC(ctx, Enclave, std::span(&req, 1)), "generate private key");
  if (!mac) return base::Fail(mac.error());
  // The seed holds exactly 32 bytes and the copy below writes as many as the MAC has, so a longer
  // one would overrun it and a shorter one would leave zeros at its end.
  if (mac->MAC.size() != 32) {
    const size_t n = mac->MAC.size();
    cleanse(mac->MAC);
    return base::Fail(failure("generate private key", base::Errorf("invalid MAC length {}", n)));
  }
  // The seed wipes itself on return, after newPrivateKey has read it.
  secretBytes<32> seed;
  std::copy(mac->MAC.begin(), mac->MAC.end(), seed.bytes.begin());
  cleanse(mac->MAC);
  return newPrivateKey(seed.bytes);
}

}  // namespace ostrel::hsm
