// gzip compression onto a writer.
#pragma once

#include <zlib.h>

#include <memory>
#include <span>

#include "base/base64.h"
#include "base/error.h"
#include "base/io.h"

namespace ostrel::kms {

// Compresses what is written into one gzip member on out. One user at a time.
class gzipWriter final : public base::Writer {
 public:
  // A writer at level (0 to 9) onto out, which must outlive it.
  static base::Result<std::unique_ptr<gzipWriter>> New(base::Writer& out, int level);
  ~gzipWriter() override;
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  base::Error Write(std::span<const uint8_t> data) override;
  // Writes what is pending and the trailer. Later writes fail.
  base::Error Close();

 private:
  explicit gzipWriter(base::Writer& out) : out_(out) {}
  base::Error deflateAll(int flush);

  base::Writer& out_;
  z_stream z_{};
  bool open_ = false;
  base::Error err_;
  base::Bytes buf_;
};

}  // namespace ostrel::kms
