/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. WriteFile holds
 * one process-wide lock throughout, and its order of flush, close, rename and directory flush is
 * what keeps the old or new content whole after a crash.
 */
#include "internal/aio/write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ostrel::internal::aio {
namespace {

std::mutex& writeMu() {
  // Never deleted, so it can still be locked while other statics are being destroyed at exit.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

base::Error osError(const char* op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t perm) {
  std::lock_guard lock(writeMu());
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return osError("remove", tmp, errno);

  // O_EXCL insists on a new file, so perm applies and no existing file or link is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  if (fd < 0) return osError("open", tmp, errno);

  // err is passed by value because close and unlink may change errno.
  auto fail = [&](const char* op, const std::string& p, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, p, err);
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    // write may take fewer bytes than asked, so the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", tmp, errno);
  int rc = ::close(fd);
  // Keeps fail from closing the descriptor twice.
  fd = -1;
  if (rc != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp, errno);

  const std::string dir = dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return osError("open", dir, errno);
  if (::fsync(dfd) != 0) {
    int err = errno;
    ::close(dfd);
    return osError("sync", dir, err);
  }
  if (::close(dfd) != 0) return osError("close", dir, errno);
  return {};
}

}  // namespace ostrel::internal::aio
