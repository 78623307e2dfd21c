// Package-internal: the TLS client certificate of the kinds that present one
// (the transit kinds and Thales). Files often list the chain out of order;
// the loader repairs that instead of failing.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/kms/internal/https/tls_config.h"

namespace ostrel::hsm {

namespace https = sdk::kms::internal::https;

// The pair of PEM files, read anew on every call; product names the kind in
// errors ("Hashicorp Vault"). Errors: "hsm: missing TLS certificate for %s",
// "hsm: missing TLS private key for %s", "hsm: failed to load TLS client
// certificate for %s: %w". A pair that loads but whose chain is out of order
// is rebuilt when the rebuild keeps every certificate; a pair that does not
// load (say, the key belongs to a later certificate) is rebuilt whatever it
// keeps.
base::Result<https::Certificate> loadClientCert(const std::string& certFile,
                                                const std::string& keyFile,
                                                std::string_view product);

// Whether each certificate of the chain was issued by the next. A chain with
// a certificate that does not parse counts as in order.
bool isChain(const https::Certificate& cert);

// Whether parent issued child: child's issuer name is parent's subject name
// byte for byte and parent's key verifies child's signature (SHA-1 ones
// included).
bool issuedBy(X509* child, X509* parent);

// The pair rebuilt from the files: the leaf is the first certificate that
// matches the key, then each next issuer found in the file. Nothing when the
// files do not allow that.
std::optional<https::Certificate> reorderClientCert(const std::string& certFile,
                                                    const std::string& keyFile);

}  // namespace ostrel::hsm
