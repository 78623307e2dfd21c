// The contract of every root of trust ("HSM") of a node: sealing the cluster's
// root key for storage, unsealing it again, and deriving deterministic
// signing keys from the HSM's own secret.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "mtls/private_key.h"

namespace ostrel::hsm {

// Every implementation allows calls from several threads at once.
class HSM {
 public:
  virtual ~HSM() = default;

  // Releases what the HSM holds. No kind reports an error.
  virtual base::Error Close() = 0;

  // "hsm:" and the vendor and product joined by ":". The same on every call
  // and every node: it keys the HSM's entry in the sealed-root-key record.
  virtual std::string Name() const = 0;

  // A deterministic ML-DSA-44 key: the same secret and context bytes give the
  // same key on every call and node; other context bytes an independent key.
  virtual base::Result<mtls::PrivateKey> PrivateKey(const base::Context& ctx,
                                                    std::span<const uint8_t> context) = 0;

  // Seals plaintext (the encoded root key) into a byte string that is never
  // empty and that Unseal of the same kind and secret opens on any node.
  virtual base::Result<base::Bytes> Seal(const base::Context& ctx,
                                         std::span<const uint8_t> plaintext) = 0;

  // Opens what Seal produced, or fails; never returns a wrong plaintext.
  virtual base::Result<base::Bytes> Unseal(const base::Context& ctx,
                                           std::span<const uint8_t> sealed) = 0;
};

}  // namespace ostrel::hsm
