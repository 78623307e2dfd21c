/*
 * Reads bodies in bounded steps and enforces a size limit. readFull demands an exact length,
 * readUpTo accepts an early end, and LimitedBody can sit beneath either as their Reader, its 413
 * error passing through unchanged.
 */
#include "internal/api/body.h"

#include <algorithm>

#include "sdk/kms/error.h"

namespace ostrel::internal::api {
namespace {

constexpr size_t kChunk = 64 << 10;

}  // namespace

const base::Error& ErrUnexpectedEOF() {
  static const base::Error* err = new base::Error(base::Error::New("unexpected EOF"));
  return *err;
}

base::Error errBodyTooLarge() {
  return sdk::kms::Error(413, "request body exceeds request body limit");
}

base::Error readFull(base::Reader& r, int64_t n, base::Bytes& out) {
  out.clear();
  const size_t want = static_cast<size_t>(n);
  while (out.size() < want) {
    size_t have = out.size();
    // Starts at 64 KiB and then at most doubles: with full reads, 1,000,000 bytes arrive as 65536,
    // 65536, 131072, 262144 and 475712.
    size_t step = std::min(want - have, std::max(kChunk, have));
    out.resize(have + step);
    auto got = r.Read(std::span<uint8_t>(out).subspan(have, step));
    if (!got) {
      // Drops the unfilled step, so out holds just the bytes that arrived.
      out.resize(have);
      return got.error();
    }
    out.resize(have + *got);
    if (*got == 0) return ErrUnexpectedEOF();
  }
  return {};
}

base::Error readUpTo(base::Reader& r, size_t limit, base::Bytes& out) {
  out.clear();
  while (out.size() < limit) {
    size_t have = out.size();
    size_t step = std::min(limit - have, kChunk);
    out.resize(have + step);
    auto got = r.Read(std::span<uint8_t>(out).subspan(have, step));
    if (!got) {
      out.resize(have);
      return got.error();
    }
    out.resize(have + *got);
    if (*got == 0) break;
  }
  return {};
}

base::Result<size_t> LimitedBody::Read(std::span<uint8_t> buf) {
  if (exceeded_) return base::Fail(errBodyTooLarge());
  if (buf.empty()) return 0;
  // One byte more than allowed tells a body that goes on from one that ends.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_ + 1));
  auto n = body_.Read(buf.first(want));
  if (!n) return n;
  // With 10 bytes left and a large buffer, 11 are requested. Getting 10 is within the limit;
  // getting 11 proves the body is too long.
  if (static_cast<int64_t>(*n) <= left_) {
    left_ -= static_cast<int64_t>(*n);
    return *n;
  }
  exceeded_ = true;
  CloseAfterReply(w_);
  size_t allowed = static_cast<size_t>(left_);
  left_ = 0;
  // The allowed bytes are delivered first, without counting the extra one, and the next call
  // fails.
  if (allowed > 0) return allowed;
  return base::Fail(errBodyTooLarge());
}

}  // namespace ostrel::internal::api
