/*
 * Derives a peer's identity from the hash of its certificate's public key info, and converts
 * identities to and from text and binary, both prefixed with the same tag. PeerIdentity goes from
 * the TLS session to the leaf certificate, cuts the key element out of its DER and hashes those
 * bytes; only if that fails does it let OpenSSL encode the key again. An all-zero hash stands for
 * no identity, which String() and ParseIdentity map to and from empty text.
 */
#include "mtls/identity.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "mtls/der.h"
#include "mtls/public_key.h"

namespace ostrel::mtls {

namespace {

constexpr std::string_view kTag = "h1:";

bool hasTag(std::string_view s) { return s.size() >= kTag.size() && s.substr(0, 3) == kTag; }

// The SubjectPublicKeyInfo element of a DER certificate, as it stands there.
std::span<const uint8_t> findPublicKeyInfo(std::span<const uint8_t> cert) {
  auto outer = readDER(cert);
  if (!outer || outer->tag != kDERSequence) return {};
  std::span<const uint8_t> rest = outer->content;
  auto tbs = readDER(rest);
  if (!tbs || tbs->tag != kDERSequence) return {};
  std::span<const uint8_t> fields = tbs->content;
  // [0] version (optional), serial, signature, issuer, validity, subject, key.
  auto e = readDER(fields);
  // Certificates without a version start directly with the serial number, so the tag decides
  // whether one more element is skipped.
  if (e && e->tag == 0xa0) e = readDER(fields);
  // e is the serial here; five more reads pass signature, issuer, validity and subject and end on
  // the key.
  for (int i = 0; i < 5 && e; ++i) e = readDER(fields);
  if (!e || e->tag != kDERSequence) return {};
  // Tag and length are included, because the hash covers the whole element.
  return e->whole;
}

}  // namespace

bool Identity::IsZero() const noexcept {
  for (uint8_t b : hash)
    if (b) return false;
  return true;
}

std::string Identity::String() const { return IsZero() ? std::string() : MarshalText(); }

std::string Identity::MarshalText() const {
  return std::string(kTag) + base::EncodeBase64URL(hash);
}

base::Error Identity::UnmarshalText(std::string_view text) {
  if (!hasTag(text)) return base::Error::New("mtls: invalid identity");
  std::string_view rest = text.substr(kTag.size());
  size_t n = base::Base64URLDecodedLen(rest.size());
  if (n != hash.size()) return base::Errorf("mtls: invalid identity length {}", n);
  // Decoded into a temporary, so a failure leaves the current hash unchanged.
  auto decoded = base::DecodeBase64URL(rest);
  if (!decoded) return decoded.error();
  if (decoded->size() != hash.size())
    return base::Errorf("mtls: invalid identity length {}", decoded->size());
  std::memcpy(hash.data(), decoded->data(), hash.size());
  return {};
}

base::Bytes Identity::MarshalBinary() const {
  base::Bytes out(kTag.size() + hash.size());
  std::memcpy(out.data(), kTag.data(), kTag.size());
  std::memcpy(out.data() + kTag.size(), hash.data(), hash.size());
  return out;
}

base::Error Identity::UnmarshalBinary(std::span<const uint8_t> data) {
  if (!hasTag(base::AsString(data))) return base::Error::New("mtls: invalid identity");
  // hasTag() has ensured at least three bytes, so the subtraction in the message can't wrap.
  if (data.size() != kTag.size() + hash.size())
    return base::Errorf("mtls: invalid identity length {}", data.size() - kTag.size());
  std::memcpy(hash.data(), data.data() + kTag.size(), hash.size());
  return {};
}

base::Result<Identity> ParseIdentity(std::string_view text) {
  Identity id;
  // Accepts what String() gives for the zero identity; UnmarshalText alone would reject it for
  // lack of a tag.
  if (text.empty()) return id;
  if (base::Error err = id.UnmarshalText(text)) return base::Fail(err);
  return id;
}

base::Result<Identity> PeerIdentity(const SSL* ssl) {
  if (!ssl) return base::Fail(IdentityError().ToError());
  // The get0 call returns a borrowed pointer, so there is nothing to free.
  return PeerIdentity(SSL_get0_peer_certificate(ssl));
}

base::Result<Identity> PeerIdentity(const X509* leaf) {
  if (!leaf) return base::Fail(IdentityError().ToError());
  // A certificate read from the wire encodes to its original bytes.
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer, which has to go back through
  // OPENSSL_free.
  int len = i2d_X509(leaf, &der);
  if (len > 0) {
    std::span<const uint8_t> spki = findPublicKeyInfo({der, static_cast<size_t>(len)});
    // Hashed before the buffer is freed, since spki points into it.
    Identity id = spki.empty() ? Identity() : hashPublicKeyInfo(spki);
    OPENSSL_free(der);
    if (!spki.empty()) return id;
  }
  // Not DER: fall back to OpenSSL's own encoding of the key.
  unsigned char* key = nullptr;
  int key_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &key);
  if (key_len <= 0) return base::Fail(IdentityError().ToError());
  Identity id = hashPublicKeyInfo({key, static_cast<size_t>(key_len)});
  OPENSSL_free(key);
  return id;
}

std::string IdentityError::Error() const {
  // A zero peer identity is tested first, as without a certificate there is nothing to compare.
  if (peer_identity.IsZero()) return "mtls: no certificate provided by peer";
  if (identity.IsZero()) return fmt::format("mtls: peer identity {} doesn't match", peer_identity);
  return fmt::format("mtls: peer identity {} doesn't match {}", peer_identity, identity);
}

base::Error IdentityError::ToError() const {
  // The payload is a copy, so the returned error doesn't depend on the lifetime of this object.
  return base::Error::WithPayload(Error(), std::make_shared<IdentityError>(*this));
}

bool IdentityError::Matches(const base::ErrorPayload& other) const {
  auto* o = dynamic_cast<const IdentityError*>(&other);
  return o && o->peer_identity == peer_identity && o->identity == identity;
}

}  // namespace ostrel::mtls
