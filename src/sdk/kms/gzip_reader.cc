/*
 * Decompresses a gzip body piece by piece with zlib. New starts the decompressor and consumes the
 * first header, so a body that is not gzip fails there; Read then alternates between fill, which
 * supplies compressed input, and inflate. Input left over from one step stays in zs_ for the next.
 */
#include "sdk/kms/gzip_reader.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace ostrel::sdk::kms {
namespace {

namespace https = internal::https;

constexpr size_t kInputSize = 32 * 1024;

}  // namespace

gzipReadCloser::gzipReadCloser(std::unique_ptr<https::Body> body)
    : closer_(std::move(body)), in_(kInputSize) {}

// Ends the decompressor only if New started it and Close has not ended it already.
gzipReadCloser::~gzipReadCloser() {
  if (zopen_) inflateEnd(&zs_);
}

base::Result<std::unique_ptr<gzipReadCloser>> gzipReadCloser::New(
    std::unique_ptr<https::Body> body) {
  // On the heap from the start, because zlib keeps pointers to zs_ and head_ between calls.
  std::unique_ptr<gzipReadCloser> r(new gzipReadCloser(std::move(body)));
  // 16 + the largest window: gzip framing only, no raw or zlib streams.
  if (inflateInit2(&r->zs_, 16 + MAX_WBITS) != Z_OK) {
    r->Close();
    return base::Fail(base::Error::New("gzip: cannot start decompressor"));
  }
  r->zopen_ = true;
  if (base::Error err = r->readHeader()) {
    r->Close();
    return base::Fail(std::move(err));
  }
  return r;
}

base::Result<bool> gzipReadCloser::fill() {
  if (zs_.avail_in > 0) return true;
  // Once the body has reported its end, it is not read again.
  if (srcEOF_) return false;
  base::Result<size_t> n = closer_->Read(in_);
  if (!n) return base::Fail(n.error());
  if (*n == 0) {
    srcEOF_ = true;
    return false;
  }
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(*n);
  return true;
}

base::Error gzipReadCloser::zerror(int ret) {
  if (ret == Z_MEM_ERROR) return base::Error::New("gzip: out of memory");
  if (zs_.msg != nullptr) return base::Error::New(std::string("gzip: ") + zs_.msg);
  return base::Errorf("gzip: decompression failed ({})", ret);
}

base::Error gzipReadCloser::readHeader() {
  if (inflateGetHeader(&zs_, &head_) != Z_OK) return base::Error::New("gzip: invalid header");
  // zlib rejects a null output pointer even when there is no room for output.
  uint8_t none = 0;
  base::Error err;
  while (head_.done == 0) {
    base::Result<bool> more = fill();
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) {
      err = https::ErrUnexpectedEOF();
      break;
    }
    // Z_BLOCK with no room for output stops right after the header.
    zs_.next_out = &none;
    zs_.avail_out = 0;
    int ret = inflate(&zs_, Z_BLOCK);
    // Z_BUF_ERROR only means no progress was possible; the loop fetches more input.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err = zerror(ret);
      break;
    }
  }
  return err;
}

base::Result<size_t> gzipReadCloser::Read(std::span<uint8_t> buf) {
  if (err_) return base::Fail(err_);
  if (done_ || buf.empty()) return 0;
  // zlib counts in uInt, so a larger buffer is filled only in part.
  const size_t room = std::min<size_t>(buf.size(), std::numeric_limits<uInt>::max());
  for (;;) {
    base::Result<bool> more = fill();
    if (!more) {
      err_ = more.error();
      return base::Fail(err_);
    }
    zs_.next_out = buf.data();
    zs_.avail_out = static_cast<uInt>(room);
    int ret = inflate(&zs_, Z_NO_FLUSH);
    const size_t n = room - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      // Another member may follow; only the end of the body ends the stream.
      base::Result<bool> next = fill();
      if (!next) {
        err_ = next.error();
      } else if (!*next) {
        done_ = true;
      } else {
        // Keeps the unread input, which already holds the start of the next member.
        inflateReset(&zs_);
      }
      // An empty member gives no bytes, and returning 0 would look like the end, so the loop goes
      // on.
      if (n > 0 || done_) return n;
      if (err_) return base::Fail(err_);
      continue;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err_ = zerror(ret);
      // Bytes already produced go out first; the stored error follows on the next call.
      if (n > 0) return n;
      return base::Fail(err_);
    }
    if (n > 0) return n;
    // No output, no input and no more body: the member was cut short.
    if (zs_.avail_in == 0 && srcEOF_) {
      err_ = https::ErrUnexpectedEOF();
      return base::Fail(err_);
    }
  }
}

base::Error gzipReadCloser::Close() {
  base::Error err = closer_->Close();
  if (zopen_) {
    int ret = inflateEnd(&zs_);
    // Keeps the destructor from ending the decompressor a second time.
    zopen_ = false;
    if (!err && ret != Z_OK) err = zerror(ret);
  }
  return err;
}

}  // namespace ostrel::sdk::kms
