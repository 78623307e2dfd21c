// Package-internal helpers around OpenSSL: owning pointers, error texts and
// buffers for secret bytes.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "mtls/pkey.h"

namespace ostrel::mtls {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
// Private values pass through BIGNUMs, so they are cleared when freed.
using BNPtr = std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>>;
using BNCtxPtr = std::unique_ptr<BN_CTX, FreeWith<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;
using ECGroupPtr = std::unique_ptr<EC_GROUP, FreeWith<EC_GROUP_free>>;
using ECPointPtr = std::unique_ptr<EC_POINT, FreeWith<EC_POINT_clear_free>>;

// The reason of the most recent OpenSSL failure of this thread, or fallback
// when OpenSSL recorded none. Clears the thread's OpenSSL error queue.
base::Error opensslError(std::string_view fallback);

// A byte buffer for key material: wiped when destroyed. Not copyable.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(base::Bytes b) : b_(std::move(b)) {}
  SecretBytes(SecretBytes&&) = default;
  SecretBytes& operator=(SecretBytes&&) = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(b_.data(), b_.size()); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  std::span<const uint8_t> span() const { return b_; }
  // Appends without reallocating when the capacity was reserved up front.
  void reserve(size_t n) { b_.reserve(n); }
  void append(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void push_back(uint8_t v) { b_.push_back(v); }

 private:
  base::Bytes b_;
};

// Decodes unpadded base64url text that holds key material.
base::Result<SecretBytes> decodeSecret(std::string_view text);

// The named BIGNUM parameter of a key, or nullptr when it has none.
BNPtr getBN(const EVP_PKEY* key, const char* name);

// Builds a key of the named algorithm from parameters.
base::Result<PKeyPtr> keyFromParams(const char* alg, OSSL_PARAM_BLD* bld, int selection);

}  // namespace ostrel::mtls
