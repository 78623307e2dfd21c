// Decompression of a gzip-encoded reply body.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::sdk::kms {

// Reads the decompressed bytes of a gzip body. Members that follow one another
// are read as one stream; bytes after a member that do not start another one
// are an error. One user at a time.
class gzipReadCloser final : public internal::https::Body {
 public:
  // Takes body and reads the first gzip header from it. On failure body is
  // closed and the error returned.
  static base::Result<std::unique_ptr<gzipReadCloser>> New(
      std::unique_ptr<internal::https::Body> body);

  ~gzipReadCloser() override;
  gzipReadCloser(const gzipReadCloser&) = delete;
  gzipReadCloser& operator=(const gzipReadCloser&) = delete;

  // Decompressed bytes; 0 at the end of the last member. A truncated member
  // gives "unexpected EOF", corrupt data a "gzip: " error; errors repeat.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Closes the body, then the decompressor; the body's error, if any.
  base::Error Close() override;

 private:
  explicit gzipReadCloser(std::unique_ptr<internal::https::Body> body);
  base::Error readHeader();
  // Refills the input when it is used up; false at the end of the body.
  base::Result<bool> fill();
  base::Error zerror(int ret);

  std::unique_ptr<internal::https::Body> closer_;
  z_stream zs_{};
  // Filled while the first header is read; zlib forgets it at the next member.
  gz_header head_{};
  bool zopen_ = false;
  base::Bytes in_;
  bool srcEOF_ = false;
  bool done_ = false;
  base::Error err_;
};

}  // namespace ostrel::sdk::kms
