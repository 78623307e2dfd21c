// The backup file of the backup and restore commands: its default name, a
// gzip writer over a file and the gzip header probe.
#pragma once

#include <zlib.h>

#include <ctime>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace ostrel::cmd {

// "%04d-%02d-%02d_%02d%02d%02d_kms.db" of the local time t, with ".gz" for
// gzip.
std::string defaultBackupName(std::time_t t, bool gzip);

// One gzip stream (RFC 1952) at the default level into a writer.
class gzipWriter final : public base::Writer {
 public:
  explicit gzipWriter(base::Writer& out);
  ~gzipWriter() override;
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  base::Error Write(std::span<const uint8_t> data) override;
  // Writes the rest and the trailer.
  base::Error Close();

 private:
  base::Error deflateAll(int flush);

  base::Writer& out_;
  z_stream zs_{};
  bool open_ = false;
  base::Error err_;
};

// Whether the 10 bytes begin a gzip member: magic 1f 8b, method 8 and no
// reserved flag bits.
bool isGzipHeader(std::span<const uint8_t> head);

}  // namespace ostrel::cmd
