#include "internal/api/hangup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace ostrel::internal::api {
namespace {

using namespace std::chrono_literals;

struct socketPair {
  int fd[2] = {-1, -1};
  socketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closePeer() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

// The first watch starts the watcher's thread; a thread that started before
// it had its epoll set saw nothing, ever. Many fresh watchers give that race
// its chances.
TEST(HangupWatcher, FirstWatchSeesTheHangUp) {
  for (int round = 0; round < 300; ++round) {
    HangupWatcher w;
    socketPair p;
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    ASSERT_NE(w.Watch(p.fd[0], ctx), 0u);
    p.closePeer();
    ASSERT_TRUE(ctx.WaitFor(5s)) << "round " << round;
  }
}

TEST(HangupWatcher, UnwatchedAndPendingInputAreLeftAlone) {
  HangupWatcher w;
  socketPair unwatched, busy, gone;
  base::Context c1 = base::Context::WithCancel(base::Context::Background());
  base::Context c2 = base::Context::WithCancel(base::Context::Background());
  base::Context c3 = base::Context::WithCancel(base::Context::Background());
  w.Unwatch(w.Watch(unwatched.fd[0], c1));
  ASSERT_NE(w.Watch(busy.fd[0], c2), 0u);
  ASSERT_NE(w.Watch(gone.fd[0], c3), 0u);
  ASSERT_EQ(::write(busy.fd[1], "GET", 3), 3);  // a pipelined request is no hang-up
  unwatched.closePeer();
  gone.closePeer();
  ASSERT_TRUE(c3.WaitFor(5s));
  EXPECT_FALSE(c1.WaitFor(50ms));
  EXPECT_FALSE(c2.Err());
}

}  // namespace
}  // namespace ostrel::internal::api
