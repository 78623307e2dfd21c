#include "internal/api/hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrel::internal::api {

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool HangupWatcher::startLocked() {
  if (epoll_ >= 0) return true;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    ::close(ep);
    return false;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = 0;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
    ::close(ep);
    ::close(ev);
    return false;
  }
  // Set before the thread starts: it reads them without the lock, and an
  // epoll_wait on -1 would end it at once, leaving every hang-up unseen.
  epoll_ = ep;
  wake_ = ev;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    ::close(ep);
    ::close(ev);
    epoll_ = wake_ = -1;
    return false;
  }
  return true;
}

uint64_t HangupWatcher::Watch(int fd, base::Context ctx) {
  std::lock_guard lock(mu_);
  if (stop_ || !startLocked()) return 0;
  const uint64_t id = next_++;
  epoll_event e{};
  e.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR are always reported
  e.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) return 0;
  watched_.emplace(id, std::make_pair(fd, std::move(ctx)));
  return id;
}

void HangupWatcher::Unwatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
  watched_.erase(it);
}

void HangupWatcher::run() {
  epoll_event events[64];
  std::vector<base::Context> gone;
  for (;;) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;  // unwatched meanwhile, or the wake-up
        // Level-triggered: stop watching before the next wait.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
        gone.push_back(std::move(it->second.second));
        watched_.erase(it);
      }
    }
    // Outside the lock: cancellation runs the context's callbacks.
    for (auto& c : gone) c.Cancel();
    gone.clear();
  }
}

}  // namespace ostrel::internal::api
