#include "internal/crypto/x5O9/files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"
#include "base/read_file.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

// Certificates, keys, CA bundles and tokens: a large CA bundle is a few
// hundred kilobytes. The bound keeps a device or endless pipe named as one
// from eating memory.
constexpr size_t kMaxFile = 8 << 20;

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  // Key files pass through here: what is read is wiped on failure.
  return base::ReadFileAtMost(path, kMaxFile, /*wipe=*/true);
}

base::Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp_path = path + ".tmp-XXXXXX";
  std::vector<char> tmp(tmp_path.begin(), tmp_path.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::NewPathError("open", tmp_path, errno);
  tmp_path = tmp.data();

  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_path.c_str());
    return base::NewPathError(op, tmp_path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return base::NewPathError("rename", path, err);
  }
  return {};
}

}  // namespace ostrel::internal::crypto::x5O9
