/*
 * Records the arguments, environment and executable path before main and can later run the same
 * program again from that record. An .init_array entry fills the one Start object; the accessors
 * afterwards only read it, without a lock. ExecSelf refuses to go on without a path or arguments,
 * then marks descriptors, empties the signal mask and calls execve.
 */
#include "internal/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"

namespace ostrel::internal::sys {
namespace {

struct Start {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string exe;
  int exeErrno = 0;
};

// Created on first use, so it does not depend on the order of static initialisation, and never
// freed, so references to its fields stay valid.
Start& start() {
  static Start* s = new Start;
  return *s;
}

void resolveExecutable(Start& s) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      s.exeErrno = errno;
      return;
    }
    // readlink cuts a long path silently, so a result that fills the buffer may be incomplete: 256
    // bytes in a buffer of 256 means another try with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      s.exe = std::move(buf);
      return;
    }
    buf.resize(buf.size() * 2);
  }
}

// glibc hands the program's argc, argv and envp to initializers; this runs
// before main and before any code could change them.
void record(int argc, char** argv, char** envp) {
  Start& s = start();
  for (int i = 0; i < argc && argv && argv[i]; ++i) s.args.emplace_back(argv[i]);
  for (char** e = envp; e && *e; ++e) s.env.emplace_back(*e);
  resolveExecutable(s);
}

__attribute__((section(".init_array"), used)) void (*recordAtStart)(int, char**, char**) = record;

base::Error cloexecFrom3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return {};
  // ENOSYS means the kernel lacks the call, EINVAL that it lacks the flag; both fall through to
  // the walk below.
  if (errno != ENOSYS && errno != EINVAL) return base::NewPathError("close_range", "3..", errno);
#endif
  // Older kernels: walk the open descriptors one by one.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return base::NewPathError("open", "/proc/self/fd", errno);
  int self = ::dirfd(d);
  base::Error err;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which have no digits, the three standard streams, and the descriptor
    // this walk itself reads from.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == self) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    // Only the first error is kept; the loop still marks the remaining descriptors.
    if (::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0 && !err)
      err = base::NewPathError("fcntl", std::string("/proc/self/fd/") + e->d_name, errno);
  }
  ::closedir(d);
  return err;
}

// The result borrows the strings' memory, so v must outlive it unchanged. The closing null is the
// end mark that execve requires.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (const std::string& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

}  // namespace

const std::vector<std::string>& Args() { return start().args; }
const std::vector<std::string>& Environ() { return start().env; }
const std::string& Executable() { return start().exe; }

base::Error ExecutableError() {
  if (start().exeErrno == 0) return {};
  return base::NewPathError("readlink", "/proc/self/exe", start().exeErrno);
}

base::Error ExecSelf() {
  if (base::Error err = ExecutableError()) return err;
  const Start& s = start();
  if (s.args.empty()) return base::Error::New("sys: the program's arguments were not recorded");
  if (base::Error err = cloexecFrom3()) return err;
  std::vector<char*> argv = pointers(s.args);
  std::vector<char*> envp = pointers(s.env);
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(s.exe.c_str(), argv.data(), envp.data());
  // Saved before a later call can overwrite it.
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return base::NewPathError("exec", s.exe, e);
}

}  // namespace ostrel::internal::sys
