/*
 * Finds an address under which this host can be reached and splits and joins "host:port" strings.
 * The interface list comes from the hook in serverHooks if one is set, otherwise from the system.
 * lookupExternalIP parses the listed address texts, filters them and prefers IPv4. Parse errors
 * quote the address in escaped form.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/escape.h"
#include "base/os_error.h"
#include "cmd/ostrel/launcher.h"

namespace ostrel::cmd {

namespace {

base::Error addrError(std::string_view addr, std::string_view why) {
  return base::Errorf("address {}: {}", base::Escape(addr), why);
}

// Loopback, link-local unicast and every multicast address (the link- and
// interface-local ones among them) are no public address.
bool usableV4(const in_addr& a) {
  const uint32_t h = ntohl(a.s_addr);
  if (h == 0) return false;
  if ((h >> 24) == 127) return false;
  if ((h >> 16) == 0xa9fe) return false;  // 169.254/16
  if ((h >> 28) == 0xe) return false;     // 224/4
  return true;
}

bool usableV6(const in6_addr& a) {
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
      IN6_IS_ADDR_MULTICAST(&a))
    return false;
  return true;
}

}  // namespace

// One mutable instance serves the whole process, so a hook set here changes what lookupExternalIP
// sees from then on.
ServerHooks& serverHooks() {
  static ServerHooks hooks;
  return hooks;
}

base::Result<std::vector<NetInterface>> systemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Errorf("route ip+net: {}", std::strerror(errno)));
  std::vector<NetInterface> out;
  // Maps an interface name to its position in out. A position stays valid when the vector grows,
  // where a pointer would not.
  std::map<std::string, size_t> index;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs gives one entry per address, so a name can come up several times. The first entry
    // creates the interface and sets its flags; later ones only add addresses.
    auto [it, fresh] = index.try_emplace(i->ifa_name, out.size());
    if (fresh) {
      NetInterface n;
      n.Up = (i->ifa_flags & IFF_UP) != 0;
      n.Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(n));
    }
    // An entry may carry no address. The interface has been recorded by now and stays in the
    // result, possibly with no addresses.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) out[it->second].Addrs.push_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text))
        out[it->second].Addrs.push_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::string> lookupExternalIP() {
  auto& source = serverHooks().Interfaces;
  auto ifaces = source ? source() : systemInterfaces();
  if (!ifaces) return base::Fail(ifaces.error());
  // Kept only as a fallback: the search goes on through all interfaces, because a usable IPv4
  // address found later still wins.
  std::string firstV6;
  for (const NetInterface& n : *ifaces) {
    if (!n.Up || n.Loopback) continue;
    for (const std::string& a : n.Addrs) {
      in_addr v4;
      in6_addr v6;
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        if (usableV4(v4) && inet_ntop(AF_INET, &v4, text, sizeof text)) return std::string(text);
      } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
          std::memcpy(&v4, v6.s6_addr + 12, 4);
          if (usableV4(v4) && inet_ntop(AF_INET, &v4, text, sizeof text)) return std::string(text);
        } else if (usableV6(v6) && firstV6.empty() && inet_ntop(AF_INET6, &v6, text, sizeof text)) {
          firstV6 = text;
        }
      }
    }
  }
  if (!firstV6.empty()) return firstV6;
  return base::Fail(base::Error::New("no IP addrs"));
}

// "[::1]:7373" gives i = 5 and end = 4, so host is "::1" and port "7373". Host and port may both
// come out empty, as for ":". After an error host may already be overwritten, so callers should
// not use it.
base::Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, "missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" fails with too many colons,
    // "[::1]x:80" with a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address");
    }
    host = std::string(hp.substr(1, end - 1));
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return addrError(hp, "too many colons in address");
    if (host.find('[') != std::string::npos) return addrError(hp, "unexpected '[' in address");
    if (host.find(']') != std::string::npos) return addrError(hp, "unexpected ']' in address");
  }
  port = std::string(hp.substr(i + 1));
  if (port.find_first_of("[]") != std::string::npos)
    return addrError(hp, "unexpected ']' in address");
  return {};
}

// Takes the host without brackets, as splitHostPort returns it: "::1" and "7373" give
// "[::1]:7373".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace ostrel::cmd
