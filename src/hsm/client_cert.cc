/*
 * Loads the client certificate and key with which an HSM connection identifies itself, and repairs
 * files whose certificates stand in the wrong order. loadClientCert first reads the pair as
 * written. If that fails, or if the certificates do not each follow from the next,
 * reorderClientCert reads the files again, finds the certificate that matches the key and builds
 * the chain upwards from it. When no better order is found, the first result stands, be it the
 * loaded pair or its error.
 */
#include "hsm/client_cert.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/crypto/x5O9/certificate.h"
#include "internal/crypto/x5O9/files.h"
#include "internal/crypto/x5O9/ossl_ptr.h"
#include "internal/crypto/x5O9/pem.h"

namespace ostrel::hsm {
namespace {

namespace x5O9 = internal::crypto::x5O9;

// Returns null for DER that does not parse and for DER with bytes left over: d2i_X509 moves p past
// what it read, so p must end at the end of the data. OpenSSL's error queue belongs to the thread
// and is cleared so that later calls do not find stale errors.
x5O9::X509Ptr parse(const base::Bytes& der) {
  const unsigned char* p = der.data();
  x5O9::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c || p != der.data() + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

https::Certificate fromPair(x5O9::TLSCertificate pair) {
  return {.Chain = std::move(pair.Certificate),
          .PrivateKey = std::move(pair.PrivateKey),
          .Leaf = std::move(pair.Leaf)};
}

// The key file's content as read and the first private-key block's DER;
// both wiped when it goes.
struct keyMaterial {
  std::string text;
  base::Bytes der;
  ~keyMaterial() {
    x5O9::cleanse(text);
    x5O9::cleanse(der);
  }
};

// The first block that is not a certificate must be a private key.
bool readKey(const std::string& path, keyMaterial& key) {
  auto text = x5O9::readFile(path);
  if (!text) return false;
  key.text = std::move(*text);
  std::string_view rest = x5O9::trimSpace(key.text);
  while (auto block = x5O9::decodePEM(rest, rest, /*skip_text=*/true)) {
    // Certificates are skipped, so a file holding both the certificate and the key works as the
    // key file.
    if (block->Type == "CERTIFICATE") continue;
    // Stored before the type is checked, so that the destructor wipes the bytes of a refused block
    // too.
    key.der = std::move(block->Bytes);
    return block->Type == "PRIVATE KEY" || block->Type.ends_with(" PRIVATE KEY");
  }
  return false;
}

// Every block of the file, all of them certificates, at least two.
std::optional<std::vector<base::Bytes>> readCerts(const std::string& path) {
  auto text = x5O9::readFile(path);
  if (!text) return std::nullopt;
  std::vector<base::Bytes> out;
  for (std::string_view rest = x5O9::trimSpace(*text); !rest.empty();
       rest = x5O9::trimSpace(rest)) {
    auto block = x5O9::decodePEM(rest, rest, /*skip_text=*/true);
    if (!block || block->Type != "CERTIFICATE") return std::nullopt;
    out.push_back(std::move(block->Bytes));
  }
  // With a single certificate there is no order to repair.
  if (out.size() < 2) return std::nullopt;
  return out;
}

}  // namespace

// Compares the encoded names byte for byte before the costlier signature check. Both must hold,
// since different certificates can carry the same name.
bool issuedBy(X509* child, X509* parent) {
  const unsigned char *issuer = nullptr, *subject = nullptr;
  size_t issuerLen = 0, subjectLen = 0;
  if (X509_NAME_get0_der(X509_get_issuer_name(child), &issuer, &issuerLen) != 1 ||
      X509_NAME_get0_der(X509_get_subject_name(parent), &subject, &subjectLen) != 1 ||
      issuerLen != subjectLen || std::memcmp(issuer, subject, issuerLen) != 0) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(parent);
  const bool ok = key && X509_verify(child, key) == 1;
  ERR_clear_error();
  return ok;
}

// A chain of one certificate passes. So does one with a certificate that cannot be parsed, which
// leaves the loaded order as it is.
bool isChain(const https::Certificate& cert) {
  std::vector<x5O9::X509Ptr> parsed;
  for (const base::Bytes& der : cert.Chain) {
    parsed.push_back(parse(der));
    if (!parsed.back()) return true;
  }
  for (size_t i = 1; i < parsed.size(); ++i)
    if (!issuedBy(parsed[i - 1].get(), parsed[i].get())) return false;
  return true;
}

std::optional<https::Certificate> reorderClientCert(const std::string& certFile,
                                                    const std::string& keyFile) {
  keyMaterial key;
  if (!readKey(keyFile, key)) return std::nullopt;
  auto blocks = readCerts(certFile);
  if (!blocks) return std::nullopt;

  std::vector<x5O9::X509Ptr> certs;
  // Keeps a null entry for a block that does not parse, so that an index means the same
  // certificate in certs and in blocks.
  for (const base::Bytes& der : *blocks) certs.push_back(parse(der));

  // The size of the list stands for "not found". Each certificate is paired with the key on its
  // own, and the first that fits is the leaf.
  size_t leaf = blocks->size();
  for (size_t i = 0; i < blocks->size() && leaf == blocks->size(); ++i)
    if (x5O9::X509KeyPair({(*blocks)[i]}, key.der)) leaf = i;
  if (leaf == blocks->size()) return std::nullopt;

  // For a file in the order root, leaf, intermediate the leaf is 1, and the chain grows from {1}
  // to {1, 2} to {1, 2, 0}. Indexes already used are passed over, so a self-signed root is not
  // added again as its own issuer and the loop ends.
  std::vector<size_t> chain = {leaf};
  for (;;) {
    X509* last = certs[chain.back()].get();
    size_t next = certs.size();
    for (size_t i = 0; i < certs.size() && next == certs.size(); ++i) {
      if (!certs[i] || !last || std::ranges::find(chain, i) != chain.end()) continue;
      if (issuedBy(last, certs[i].get())) next = i;
    }
    if (next == certs.size()) break;
    chain.push_back(next);
  }

  std::vector<base::Bytes> ordered;
  for (size_t i : chain) ordered.push_back((*blocks)[i]);
  auto pair = x5O9::X509KeyPair(ordered, key.der);
  if (!pair) return std::nullopt;
  return fromPair(std::move(*pair));
}

base::Result<https::Certificate> loadClientCert(const std::string& certFile,
                                                const std::string& keyFile,
                                                std::string_view product) {
  if (certFile.empty()) return base::Fail(base::Errorf("hsm: missing TLS certificate for {}", product));
  if (keyFile.empty()) return base::Fail(base::Errorf("hsm: missing TLS private key for {}", product));
  auto pair = x5O9::ReadCertificate(certFile, keyFile, "");
  if (!pair) {
    if (auto rebuilt = reorderClientCert(certFile, keyFile)) return std::move(*rebuilt);
    return base::Fail(base::Wrapf(pair.error(), "hsm: failed to load TLS client certificate for {}: {}",
                                  product, pair.error()));
  }
  https::Certificate loaded = fromPair(std::move(*pair));
  if (isChain(loaded)) return loaded;
  auto rebuilt = reorderClientCert(certFile, keyFile);
  // The rebuilt chain leaves out certificates that are not on the leaf's path. For a leaf followed
  // by an unrelated certificate it has one entry against two loaded, so the file's own order is
  // kept and nothing is dropped.
  if (rebuilt && rebuilt->Chain.size() == loaded.Chain.size()) return std::move(*rebuilt);
  return loaded;
}

}  // namespace ostrel::hsm
