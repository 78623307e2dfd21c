#include "internal/cluster/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/escape.h"
#include "base/gofmt.h"

namespace ostrel::internal::cluster {

namespace {

base::Error splitError(std::string_view addr, std::string_view why) {
  return base::Errorf("cluster: invalid addr: address {}: {}", base::Escape(addr), why);
}

// Splits at the last ':'; a bracketed host loses its brackets.
base::Error splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return splitError(hp, "missing port in address");
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return splitError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return splitError(hp, "missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return splitError(hp, "too many colons in address");
      return splitError(hp, "missing port in address");
    }
    // For "[::1]:7373", end is 4 and i is 5: the host is the three characters from 1, "::1", and
    // the bracket searches below start after the '[' and at the ':'.
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    // An unbracketed IPv6 host such as "::1:7373" ends here, since its colons can't be told from
    // the port's.
    if (host.find(':') != std::string::npos)
      return splitError(hp, "too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos)
    return splitError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos)
    return splitError(hp, "unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  return {};
}

// Characters that would change what a URL made from the host means, or that
// no host name or address holds.
bool invalidHostChar(unsigned char c) {
  return c <= 0x20 || c == 0x7f || std::strchr("/@?#%", c) != nullptr;
}

}  // namespace

std::string Addr::String() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port_;
  return host_ + ":" + port_;
}

std::string Addr::URL(std::initializer_list<std::string_view> elems) const {
  std::string url = "https://" + String();
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    bool slash = !url.empty() && url.back() == '/';
    if (e.front() == '/') e.remove_prefix(slash ? 1 : 0);
    else if (!slash) url += '/';
    url += e;
  }
  return url;
}

// Works on the text alone, with no name lookup, so a host name that resolves to a loopback address
// doesn't count unless it is "localhost".
bool Addr::isLoopback() const {
  if (host_ == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host_.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host_.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool Addr::Equal(const Addr& other) const {
  // Ports are compared as text: "7373" and "07373" differ though they are the same number.
  if (port_ != other.port_) return false;
  if (host_ == other.host_) return true;
  return isLoopback() && other.isLoopback();
}

base::Error Addr::MarshalPB(pellmor::kms::Addr& msg) const {
  uint32_t port = 0;
  bool ok = !port_.empty();
  for (char c : port_) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Growth stops past 65535, at 655359 at the most, so a long digit string can't wrap round to a
    // valid port. The loop still runs on, to report a later non-digit as a syntax error.
    if (port <= 65535) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok) return base::Errorf("cluster: invalid port {}: invalid syntax", base::Quote(port_));
  if (port > 65535)
    return base::Errorf("cluster: invalid port {}: value out of range", base::Quote(port_));
  msg.set_host(host_);
  msg.set_port(port);
  return {};
}

base::Error Addr::UnmarshalPB(const pellmor::kms::Addr& msg) {
  host_ = msg.host();
  // Leading zeros are gone after a round trip: "065535" is stored as 65535.
  port_ = std::to_string(msg.port());
  return {};
}

base::Result<Addr> ParseAddr(std::string_view text) {
  if (text.size() >= 8 && text.starts_with("https://")) text.remove_prefix(8);
  std::string host, port;
  if (base::Error err = splitHostPort(text, host, port)) return base::Fail(err);
  if (host.empty()) return base::Fail(base::Errorf("cluster: invalid addr: host is empty"));
  for (unsigned char c : host)
    if (invalidHostChar(c))
      return base::Fail(base::Errorf("cluster: invalid addr: host contains an invalid character"));
  return Addr(std::move(host), std::move(port));
}

}  // namespace ostrel::internal::cluster
