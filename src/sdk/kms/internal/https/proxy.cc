// Proxies named by the environment, and the address helpers they share with
// the dialler.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "sdk/kms/internal/https/addr.h"
#include "sdk/kms/internal/https/transport.h"

namespace ostrel::sdk::kms::internal::https {
namespace {

namespace ip = boost::asio::ip;

// Expects a lower-case host without brackets, as the function built by proxyFromLookup passes it.
// Names are compared as text and not resolved.
bool isLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// Whether the first bits of a and b agree (both of one family).
bool prefixMatch(const ip::address& a, const ip::address& b, unsigned bits) {
  auto bytesOf = [](const ip::address& x) {
    std::vector<unsigned char> v;
    if (x.is_v4()) {
      auto b4 = x.to_v4().to_bytes();
      v.assign(b4.begin(), b4.end());
    } else {
      auto b6 = x.to_v6().to_bytes();
      v.assign(b6.begin(), b6.end());
    }
    return v;
  };
  std::vector<unsigned char> x = bytesOf(a), y = bytesOf(b);
  // An IPv4 address gives 4 bytes and an IPv6 address 16, so mixed families never match. Refusing
  // more bits than the address has also keeps the loop within both arrays.
  if (x.size() != y.size() || bits > x.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an address or CIDR block, or a domain (with or
// without a leading "." or "*."), each optionally with a port.
bool noProxyMatches(std::string_view entry, const HostPort& target) {
  if (entry == "*") return true;
  boost::system::error_code ec;
  // A slash marks a CIDR block. It matches only a target that is itself an address, since host
  // names are not looked up.
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    ip::address net = ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return false;
    ip::address host = ip::make_address(target.host, ec);
    if (ec) return false;
    char* end = nullptr;
    std::string bits(entry.substr(slash + 1));
    unsigned long n = std::strtoul(bits.c_str(), &end, 10);
    if (bits.empty() || *end != '\0') return false;
    return prefixMatch(net, host, static_cast<unsigned>(n));
  }
  base::Result<HostPort> e = splitHostPort(entry, "");
  if (!e) {
    // A bare IPv6 address has colons but no port.
    e = HostPort{std::string(entry), ""};
  }
  // An entry without a port covers all ports. The target's port is already filled in, so
  // "example.com:443" also matches a URL that names no port.
  if (!e->port.empty() && e->port != target.port) return false;
  ip::address want = ip::make_address(e->host, ec);
  // Addresses are compared by value, so different spellings of one IPv6 address are equal. An
  // address entry never goes on to the domain rules.
  if (!ec) {
    ip::address host = ip::make_address(target.host, ec);
    return !ec && host == want;
  }
  std::string_view domain = e->host;
  // The two steps run in this order so that "*.example.com" first becomes ".example.com" and then
  // "example.com". All three spellings thus match the domain itself and its subdomains.
  if (domain.starts_with("*.")) domain.remove_prefix(1);
  if (domain.starts_with(".")) domain.remove_prefix(1);
  // An empty domain is a suffix of any host, so without this check an entry "." would match names
  // that end in a dot.
  if (domain.empty()) return false;
  const std::string& h = target.host;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "myexample.com". The size test comes first so that the index can't wrap below zero.
  return h == domain || (h.size() > domain.size() && h.ends_with(domain) &&
                         h[h.size() - domain.size() - 1] == '.');
}

}  // namespace

// Splits an address into host and port, removing the brackets of an IPv6 host. With default "443",
// "[::1]:8443" gives "::1" and "8443", while "h" and "h:" both give "h" and "443". With an empty
// default a missing port stays empty, which noProxyMatches relies on.
base::Result<HostPort> splitHostPort(std::string_view addr, std::string_view defaultPort) {
  auto invalid = [&] {
    return base::Fail(base::Errorf("https: invalid address {}", base::Quote(addr)));
  };
  HostPort hp;
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return invalid();
    hp.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) {
      hp.port = std::string(defaultPort);
    } else if (rest.starts_with(":")) {
      hp.port = std::string(rest.substr(1));
    } else {
      return invalid();
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      hp.host = std::string(addr);
      hp.port = std::string(defaultPort);
    } else {
      if (addr.find(':') != colon) return invalid();  // IPv6 without brackets
      hp.host = std::string(addr.substr(0, colon));
      hp.port = std::string(addr.substr(colon + 1));
    }
  }
  if (hp.port.empty() && !defaultPort.empty()) hp.port = std::string(defaultPort);
  // An empty port passes, as all_of holds for an empty range. The cast is needed because isdigit
  // is undefined for negative char values.
  if (!std::all_of(hp.port.begin(), hp.port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return invalid();
  return hp;
}

// Takes the host as splitHostPort returns it; an IPv6 address still in brackets does not parse.
bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  ip::make_address(host, ec);
  return !ec;
}

// Reads the settings once, during this call, and returns a function that works on its own copies.
// lookup is not kept, and later changes of the environment don't reach the returned function.
ProxyFunc proxyFromLookup(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* upper, const char* lowerName) {
    const char* v = lookup(upper);
    // An upper-case variable that is set but empty counts as missing, so the lower-case one is
    // still consulted.
    if (v == nullptr || *v == '\0') v = lookup(lowerName);
    return std::string(v == nullptr ? "" : v);
  };
  std::string raw(base::TrimSpace(get("HTTPS_PROXY", "https_proxy")));
  std::string noProxy = get("NO_PROXY", "no_proxy");
  if (raw.empty())
    return [](const URL&) -> base::Result<std::optional<Proxy>> { return std::nullopt; };

  // The proxy's address may carry a password: errors never repeat it.
  base::Result<Proxy> proxy = [&]() -> base::Result<Proxy> {
    std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u)
      return base::Fail(base::Errorf("https: invalid proxy address: {}", u.error().message()));
    Proxy p;
    p.Scheme = base::Lower(u->scheme());
    // This part of the URI leaves out the user and password, so Host can be shown or dialled
    // without them.
    p.Host = std::string(u->encoded_host_and_port());
    if (u->encoded_host().empty())
      return base::Fail(base::Error::New("https: invalid proxy address: no host"));
    // Only checks the form: "1" stands in for a missing port and the split result is dropped, so
    // Addr can still choose the port by scheme.
    if (!splitHostPort(p.Host, "1"))
      return base::Fail(base::Error::New("https: invalid proxy address: bad host or port"));
    if (u->has_userinfo()) {
      p.HasUser = true;
      // These accessors undo percent-encoding, so User and Password hold the plain text.
      p.User = u->user();
      p.Password = u->password();
    }
    return p;
  }();

  std::vector<std::string> entries;
  for (std::string_view rest = noProxy; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view e = base::TrimSpace(rest.substr(0, comma));
    // Blank items are dropped and the rest lower-cased to suit the lower-cased target: "A.test,
    // ,b.test" gives "a.test" and "b.test".
    if (!e.empty()) entries.push_back(base::Lower(e));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }

  return [proxy = std::move(proxy),
          entries = std::move(entries)](const URL& target) -> base::Result<std::optional<Proxy>> {
    base::Result<HostPort> hp = splitHostPort(target.Host, "443");
    if (!hp) return base::Fail(hp.error());
    hp->host = base::Lower(hp->host);
    // Loopback targets and NO_PROXY matches are settled before the proxy is looked at, so a
    // malformed proxy address fails only those requests that would have used it.
    if (isLoopback(hp->host)) return std::nullopt;
    for (const std::string& e : entries)
      if (noProxyMatches(e, *hp)) return std::nullopt;
    if (!proxy) return base::Fail(proxy.error());
    return *proxy;
  };
}

// Adds the scheme's usual port when Host has none, so "[::1]" under "http" becomes "[::1]:80". The
// split removed the brackets, and they are put back because the port could not be told apart
// otherwise.
std::string Proxy::Addr() const {
  std::string port = "80";
  if (Scheme == "https") port = "443";
  if (Scheme == "socks5" || Scheme == "socks5h") port = "1080";
  base::Result<HostPort> hp = splitHostPort(Host, port);
  if (!hp) return Host;
  return hp->host.find(':') != std::string::npos ? "[" + hp->host + "]:" + hp->port
                                                 : hp->host + ":" + hp->port;
}

ProxyFunc ProxyFromEnvironment() {
  return proxyFromLookup([](const char* name) { return std::getenv(name); });
}

}  // namespace ostrel::sdk::kms::internal::https
