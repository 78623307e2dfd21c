// Identities: who a party is, as the SHA-256 digest of its public key.
#pragma once

#include <fmt/format.h>
#include <openssl/types.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace ostrel::mtls {

// The SHA-256 digest of the DER-encoded X.509 SubjectPublicKeyInfo of a public
// key. The all-zero value means "no identity". A plain value: any number of
// threads may read one at once.
struct Identity {
  std::array<uint8_t, 32> hash{};

  bool IsZero() const noexcept;

  // The text form, except that the zero identity prints as "".
  std::string String() const;

  // "h1:" and the unpadded base64url of hash: 46 characters, also for zero.
  std::string MarshalText() const;
  // Parses the text form; on error the identity is unchanged.
  base::Error UnmarshalText(std::string_view text);

  // "h1:" and the 32 bytes: 35 bytes.
  base::Bytes MarshalBinary() const;
  // Parses the binary form; on error the identity is unchanged.
  base::Error UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const Identity&, const Identity&) = default;
  friend auto operator<=>(const Identity&, const Identity&) = default;
};

// The identity of a text form; the empty text is the zero identity.
base::Result<Identity> ParseIdentity(std::string_view text);

// The identity of the leaf certificate the TLS peer presented, hashed over its
// SubjectPublicKeyInfo bytes as they stand in the certificate. Without a
// connection or a peer certificate the error carries the zero IdentityError.
base::Result<Identity> PeerIdentity(const SSL* ssl);
// The same for a peer's leaf certificate (nullptr when there was none).
base::Result<Identity> PeerIdentity(const X509* leaf);

// A failed peer identity check: what the peer presented (zero: no certificate)
// and what was expected (zero: no single identity was expected). Attached to
// errors as their payload, so that Error::As<IdentityError>() finds it along a
// chain; two match under base::Is when both identities are equal.
struct IdentityError final : base::ErrorPayload {
  IdentityError() = default;
  explicit IdentityError(mtls::Identity peer, mtls::Identity expected = {})
      : peer_identity(peer), identity(expected) {}

  mtls::Identity peer_identity;
  mtls::Identity identity;

  // The message of the check's failure.
  std::string Error() const;
  // An error with this message carrying a copy of this payload.
  base::Error ToError() const;

  bool Matches(const base::ErrorPayload& other) const override;
};

}  // namespace ostrel::mtls

template <>
struct std::hash<ostrel::mtls::Identity> {
  size_t operator()(const ostrel::mtls::Identity& id) const noexcept {
    // The bytes are a digest already: any eight of them are well spread.
    size_t h;
    std::memcpy(&h, id.hash.data(), sizeof h);
    return h;
  }
};

// Formats the printed form (String).
template <>
struct fmt::formatter<ostrel::mtls::Identity> : fmt::formatter<std::string_view> {
  auto format(const ostrel::mtls::Identity& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
