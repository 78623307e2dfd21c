/*
 * Serves request bodies from memory or a descriptor and works out how many bytes are left to send,
 * counted from the position that Read advances.
 */
#include "sdk/kms/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::sdk::kms {

base::Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.data(), n, buf.data());
  data_ = data_.subspan(n);
  return n;
}

base::Result<size_t> FileReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Only a read interrupted by a signal is retried.
    if (errno != EINTR) return base::Fail(base::Errorf("read: {}", std::strerror(errno)));
  }
}

int64_t FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Only the bytes from the current offset are sent.
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  // An offset past the end, say 20 in a 14-byte file, would otherwise give a length of -6.
  if (at < 0 || at > st.st_size) return -1;
  return static_cast<int64_t>(st.st_size - at);
}

// A null r fails both casts and yields -1.
int64_t uploadLength(const base::Reader* r) {
  if (auto* b = dynamic_cast<const BytesReader*>(r)) return b->Len();
  if (auto* f = dynamic_cast<const FileReader*>(r)) return f->Size();
  return -1;
}

}  // namespace ostrel::sdk::kms
