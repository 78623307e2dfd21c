// Self-signed ML-DSA-44 certificates and their key files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::internal::crypto::x5O9 {

// Key usage bits, as numbered in the X.509 KeyUsage bit string.
enum KeyUsage : uint32_t {
  KeyUsageDigitalSignature = 1 << 0,
  KeyUsageContentCommitment = 1 << 1,
  KeyUsageKeyEncipherment = 1 << 2,
  KeyUsageDataEncipherment = 1 << 3,
  KeyUsageKeyAgreement = 1 << 4,
  KeyUsageCertSign = 1 << 5,
  KeyUsageCRLSign = 1 << 6,
  KeyUsageEncipherOnly = 1 << 7,
  KeyUsageDecipherOnly = 1 << 8,
};

enum class ExtKeyUsage { ServerAuth, ClientAuth };

// What a new certificate says about its subject. A plain value; not
// thread-safe while WriteCertificate fills in the serial number.
struct Template {
  // Subject (and, for a self-signed certificate, issuer).
  std::string CommonName;
  std::vector<std::string> Organization;
  // Subject alternative names; IP addresses in text form ("127.0.0.1", "::1").
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  base::Time NotBefore;
  base::Time NotAfter;
  uint32_t KeyUsage = 0;  // KeyUsage bits; 0 leaves the extension out
  std::vector<x5O9::ExtKeyUsage> ExtKeyUsage;
  // Adds the basic constraints extension (critical) with IsCA.
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  // The serial number, big-endian without leading zero bytes (empty for 0);
  // set by WriteCertificate.
  base::Bytes SerialNumber;
};

// Draws a serial number uniformly below 2^128 into tmpl and signs a
// certificate made from tmpl with key as its own issuer; its DER encoding.
base::Result<base::Bytes> CreateCertificate(Template& tmpl, EVP_PKEY* key);

// Generates an ML-DSA-44 key pair, draws a serial number uniformly below
// 2^128 into tmpl, signs a certificate made from tmpl with the new key as its
// own issuer, and writes cert_file (one "CERTIFICATE" block, mode 0640), then
// key_file (one "PRIVATE KEY" block: the seed-only PKCS #8 form of the key,
// mode 0600). Existing files are replaced and end with exactly these modes.
// The first error is returned: a failure on the key file leaves the new
// certificate file in place.
base::Error WriteCertificate(const std::string& cert_file, const std::string& key_file,
                             Template& tmpl);

}  // namespace ostrel::internal::crypto::x5O9
