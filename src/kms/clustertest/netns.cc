/*
 * Moves the calling thread into a network namespace of its own at most once: EnterPrivateNetwork
 * unshares, then has loopbackUp raise lo inside the new namespace, and keeps the outcome for later
 * callers.
 */
#include "kms/clustertest/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ostrel::kms::clustertest {

namespace {

base::Error loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("clustertest: socket: {}", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  base::Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = base::Errorf("clustertest: loopback flags: {}", std::strerror(errno));
  } else {
    // Starts from the flags just read, because SIOCSIFFLAGS takes a whole flag word rather than
    // bits to add.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
      err = base::Errorf("clustertest: loopback up: {}", std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Error EnterPrivateNetwork() {
  static std::once_flag once;
  static base::Error result;
  // A failure is final too: call_once counts a normal return as done, so nothing is retried.
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      result = base::Errorf("clustertest: unshare(CLONE_NEWNET): {} (the cluster tests run as root)",
                            std::strerror(errno));
      return;
    }
    result = loopbackUp();
  });
  return result;
}

}  // namespace ostrel::kms::clustertest
