/*
 * Provides the default file operations, each a thin layer over a POSIX call that turns a failure
 * into an error naming the call, and a logger that drops its messages. Reads and writes loop until
 * the whole span is done, so callers need not handle partial transfers or interrupted calls.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lodestack/options.h"

namespace ostrel::lodestack {

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
base::Error SysError(const char* op) { return base::Errorf("{}: {}", op, std::strerror(errno)); }

class Discard final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
};

}  // namespace

std::shared_ptr<Logger> DiscardLogger() {
  // Built once on first use, then shared by all callers.
  static const std::shared_ptr<Logger> discard = std::make_shared<Discard>();
  return discard;
}

FileOps DefaultFileOps() {
  FileOps ops;
  ops.WriteAt = [](int fd, std::span<const uint8_t> data, int64_t off) -> base::Error {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd, data.data(), data.size(), off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("pwrite");
      }
      // Without this a write that makes no progress would loop forever.
      if (n == 0) return base::Error::New("pwrite: wrote nothing");
      data = data.subspan(static_cast<size_t>(n));
      off += n;
    }
    return {};
  };
  ops.ReadAt = [](int fd, std::span<uint8_t> buf, int64_t off) -> base::Result<size_t> {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, off + int64_t(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SysError("pread"));
      }
      // End of file is no error: the caller gets a short count and must compare it with the size
      // of the buffer.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
  ops.Sync = [](int fd) -> base::Error {
    if (::fdatasync(fd) != 0) return SysError("fdatasync");
    return {};
  };
  ops.Truncate = [](int fd, int64_t size) -> base::Error {
    while (::ftruncate(fd, size) != 0) {
      if (errno != EINTR) return SysError("ftruncate");
    }
    return {};
  };
  ops.SyncDir = [](int fd) -> base::Error {
    if (::fsync(fd) != 0) return SysError("fsync");
    return {};
  };
  return ops;
}

}  // namespace ostrel::lodestack
