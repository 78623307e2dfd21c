#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"

namespace ostrel::base {
namespace {

void clear(void* p, size_t n) {
  // A plain memset before free may be left out by the compiler.
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

Result<std::string> ReadFileAtMost(const std::string& path, size_t max, bool wipe) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("open", path, errno));
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max)
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[16384];
  Error err;
  for (;;) {
    // One byte past the bound tells a file of exactly max bytes from a longer one.
    const size_t want = std::min(sizeof buf, max + 1 - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = NewPathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max) {
      err = NewPathError("read", path, fmt::format("file is larger than {} bytes", max));
      break;
    }
  }
  ::close(fd);
  if (wipe) clear(buf, sizeof buf);
  if (err) {
    if (wipe) clear(data.data(), data.size());
    return Fail(err);
  }
  return data;
}

}  // namespace ostrel::base
