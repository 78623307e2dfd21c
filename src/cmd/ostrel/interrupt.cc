#include "cmd/ostrel/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ostrel::cmd {

namespace {

std::atomic<int> g_writeFd{-1};
std::atomic<bool> g_fired{false};

// Only async-signal-safe work here: the watcher thread does the cancelling.
void onInterrupt(int) {
  if (g_fired.exchange(true)) return;
  int fd = g_writeFd.load();
  if (fd >= 0) {
    const int saved = errno;
    char b = 1;
    (void)!::write(fd, &b, 1);
    errno = saved;
  }
}

}  // namespace

InterruptContext::InterruptContext() : ctx_(base::Context::WithCancel(base::Context::Background())) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;  // without a pipe the interrupt keeps its default action
  }
  g_fired = false;
  g_writeFd = pipe_[1];
  watcher_ = std::thread([fd = pipe_[0], ctx = ctx_] {
    char b;
    for (;;) {
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1) ctx.Cancel();
      return;  // a byte (cancelled) or the end (released)
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

InterruptContext::~InterruptContext() {
  if (pipe_[1] < 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  g_writeFd = -1;
  ::close(pipe_[1]);
  watcher_.join();
  ::close(pipe_[0]);
}

}  // namespace ostrel::cmd
