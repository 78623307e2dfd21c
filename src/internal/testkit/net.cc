#include "internal/testkit/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace ostrel::internal::testkit {

namespace {

// One port from the kernel's choice for port 0, released again.
uint16_t pickPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("testkit: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("testkit: no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

}  // namespace

uint16_t FreePort() {
  // The kernel may offer a released port again at once: two nodes of one
  // test would then be given one address.
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard lock(mu);
  for (int i = 0; i < 1000; ++i) {
    uint16_t port = pickPort();
    if (given.insert(port).second) return port;
  }
  throw std::runtime_error("testkit: no port on 127.0.0.1 that was not handed out before");
}

std::string LoopbackAddr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace ostrel::internal::testkit
