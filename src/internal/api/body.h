// Package-internal: reading bodies whole or in part, and the body limit.
#pragma once

#include <cstdint>

#include "base/base64.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/api/http.h"

namespace ostrel::internal::api {

// "unexpected EOF": the body ended before its declared length.
const base::Error& ErrUnexpectedEOF();

// Reads exactly n bytes of r into out (cleared first). The buffer grows with
// the bytes that arrive, so a large declared length costs nothing until the
// bytes are really there.
base::Error readFull(base::Reader& r, int64_t n, base::Bytes& out);

// Reads until the end of r or until out holds limit bytes.
base::Error readUpTo(base::Reader& r, size_t limit, base::Bytes& out);

// Yields at most limit bytes of a request body. Reading beyond them fails
// with the API error 413 "request body exceeds request body limit" and asks
// the writer to close the connection after the reply. Not thread-safe.
class LimitedBody final : public base::Reader {
 public:
  LimitedBody(base::Reader& body, int64_t limit, ResponseWriter& w)
      : body_(body), left_(limit), w_(w) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Reader& body_;
  int64_t left_;
  ResponseWriter& w_;
  bool exceeded_ = false;
};

// The API error 413 of a body over its limit.
base::Error errBodyTooLarge();

}  // namespace ostrel::internal::api
