/*
 * Compresses written bytes with zlib into one gzip stream and passes it on to another writer. New
 * sets up the deflate state and a 64 KiB output buffer; Write and Close both go through
 * deflateAll, which drains that buffer to the target. A failure is kept in err_ and stops further
 * compression. Close has to be called for the trailer to be written, since the destructor just
 * frees zlib's state.
 */
#include "kms/gzip_writer.h"

#include <algorithm>

namespace ostrel::kms {
namespace {

constexpr size_t kOut = 64 << 10;

}  // namespace

base::Result<std::unique_ptr<gzipWriter>> gzipWriter::New(base::Writer& out, int level) {
  std::unique_ptr<gzipWriter> w(new gzipWriter(out));
  // 15 + 16: a gzip header and trailer around the deflate stream.
  int rc = deflateInit2(&w->z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return base::Fail(base::Errorf("gzip: {}", zError(rc)));
  // Set after deflateInit2 has succeeded, so that the destructor ends no stream that was never set
  // up.
  w->open_ = true;
  w->buf_.resize(kOut);
  return w;
}

gzipWriter::~gzipWriter() {
  if (open_) deflateEnd(&z_);
}

base::Error gzipWriter::deflateAll(int flush) {
  for (;;) {
    z_.next_out = buf_.data();
    z_.avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return err_ = base::Error::New("gzip: stream error");
    size_t n = buf_.size() - z_.avail_out;
    if (n > 0) {
      if (base::Error err = out_.Write(std::span(buf_.data(), n))) return err_ = err;
    }
    // Z_FINISH is done at Z_STREAM_END. Otherwise the input must be used up with room left in the
    // buffer, because a full buffer can mean that zlib still holds output.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
      return {};
  }
}

base::Error gzipWriter::Write(std::span<const uint8_t> data) {
  if (!open_) return base::Error::New("gzip: write after close");
  if (err_) return err_;
  while (!data.empty()) {
    // avail_in is 32 bits wide.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(n);
    if (base::Error err = deflateAll(Z_NO_FLUSH)) return err;
    data = data.subspan(n);
  }
  return {};
}

base::Error gzipWriter::Close() {
  if (!open_) return err_;
  base::Error err = err_;
  if (!err) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    err = deflateAll(Z_FINISH);
  }
  deflateEnd(&z_);
  open_ = false;
  return err;
}

}  // namespace ostrel::kms
