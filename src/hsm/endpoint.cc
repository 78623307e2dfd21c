#include "hsm/endpoint.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "base/gofmt.h"
#include "base/text.h"
#include "hsm/check_plain_http.h"

namespace ostrel::hsm {
namespace {

std::string withScheme(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return "https://" + std::string(text);
  return std::string(text);
}

base::Error plainHTTPError(std::string_view text) {
  return base::Errorf("invalid endpoint {}: plain http is allowed only for loopback hosts",
                      base::Quote(maskPassword(text)));
}

// The host of u without brackets, lower case.
std::string bareHost(const boost::urls::url_view& u) {
  std::string h = base::Lower(u.encoded_host_address());
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

std::string maskPassword(std::string_view text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_password()) return std::string(text);
  boost::urls::url m(*u);
  m.set_password("xxxxx");
  return std::string(m.buffer());
}

std::string endpointText(std::string_view text) { return withScheme(base::TrimSpace(text)); }

std::optional<std::string> endpointScheme(std::string_view text) {
  const std::string full = endpointText(text);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return std::nullopt;
  return base::Lower(parsed->scheme());
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

base::Result<URL> parseURL(std::string_view text) {
  std::string full = withScheme(text);
  // The parser's message never repeats the text, which may hold a password.
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return base::Fail(base::Errorf("invalid endpoint: {}", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  std::string scheme = base::Lower(u.scheme());
  if (scheme != "http" && scheme != "https")
    return base::Fail(base::Errorf("invalid endpoint {}: unsupported scheme {}",
                                   base::Quote(maskPassword(text)), base::Quote(scheme)));
  std::string host = bareHost(u);
  if (host.empty())
    return base::Fail(
        base::Errorf("invalid endpoint {}: missing host", base::Quote(maskPassword(text))));
  if (scheme == "http" && !isLoopbackHost(host)) return base::Fail(plainHTTPError(text));
  URL out;
  out.Scheme = scheme;
  out.Host = base::Lower(u.encoded_host_and_port());
  std::string path(u.encoded_path());
  while (path.ends_with('/')) path.pop_back();
  out.Path = path;
  if (u.has_query()) out.RawQuery = std::string(u.encoded_query());
  return out;
}

base::Result<std::vector<URL>> parseEndpoints(std::span<const std::string> endpoints) {
  if (endpoints.empty()) return base::Fail(base::Error::New("missing endpoint"));
  std::vector<URL> out;
  std::vector<std::string> seen;
  for (const std::string& e : endpoints) {
    std::string_view text = base::TrimSpace(e);
    if (text.empty()) return base::Fail(base::Error::New("empty endpoint"));
    base::Result<URL> u = parseURL(text);
    if (!u) return base::Fail(u.error());
    std::string key = u->String();
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(*u));
  }
  return out;
}

std::string hostPort(const URL& u) {
  std::string_view hp = u.Host;
  std::string host, port;
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    host = std::string(
        hp.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':')
      port = std::string(hp.substr(close + 2));
  } else if (size_t colon = hp.rfind(':');
             colon != std::string_view::npos && hp.find(':') == colon) {
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
  } else {
    host = std::string(hp);
  }
  if (port.empty()) {
    if (u.Scheme == "https") {
      port = "443";
    } else if (u.Scheme == "socks5" || u.Scheme == "socks5h") {
      port = "1080";
    } else {
      port = "80";
    }
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Error CheckPlainHTTP(std::string_view endpoint) {
  const std::string full = withScheme(base::TrimSpace(endpoint));
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || base::Lower(parsed->scheme()) != "http") return {};
  if (isLoopbackHost(bareHost(*parsed))) return {};
  return plainHTTPError(endpoint);
}

}  // namespace ostrel::hsm
