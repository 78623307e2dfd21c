/*
 * Splits absolute URLs into parts, joins and escapes path text, and keeps header fields in a flat
 * list that is searched without regard to case. Text moves through it in escaped form: PathEscape
 * turns a raw value into one segment, JoinPath works on the escaped pieces, and Target prints them
 * for the request line without decoding. Request::New bundles such a URL with a body it only
 * views. The error helpers attach a NetError payload, so callers can tell a time-out or a failed
 * handshake apart without reading the message.
 */
#include "sdk/kms/internal/https/http.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "base/gofmt.h"

namespace ostrel::sdk::kms::internal::https {
namespace {

// The size check comes first because std::equal takes no end for b and would read past a shorter
// one. The casts matter too: std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string URL::String() const {
  std::string s = Scheme + "://" + Host;
  s += Target();
  return s;
}

std::string URL::Target() const {
  std::string t = Path.empty() ? "/" : Path;
  if (!RawQuery.empty()) t += "?" + RawQuery;
  return t;
}

base::Result<URL> ParseURL(std::string_view s) {
  auto r = boost::urls::parse_absolute_uri(s);
  if (!r) return base::Fail(base::Errorf("parse {}: {}", base::Quote(s), r.error().message()));
  const boost::urls::url_view& u = *r;
  // "h:abc" parses as host "h", an empty port and the path "abc"; the path
  // after an authority must begin with "/", else the port was no number.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    std::string_view auth = u.encoded_authority();
    std::string_view port = auth.substr(std::min(auth.rfind(':'), auth.size()));
    std::string_view rest = u.encoded_path();
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    return base::Fail(base::Errorf("parse {}: invalid port {} after host", base::Quote(s),
                                   base::Quote(std::string(port) + std::string(rest))));
  }
  URL out;
  // The parsed view points into s, so each part is copied into a string that can outlive it.
  out.Scheme = std::string(u.scheme());
  out.Host = std::string(u.encoded_host_and_port());
  out.Path = std::string(u.encoded_path());
  if (u.has_query()) out.RawQuery = std::string(u.encoded_query());
  return out;
}

// Base path and elements feed one list of segments, so ".." in an element can also remove segments
// of the base; at the root it does nothing. "/v1/kms" with "../x/./y" goes from [v1, kms] to [v1]
// and ends as [v1, x, y]. Escaped dots such as "%2E%2E" are plain segments here, because nothing
// is decoded.
URL JoinPath(const URL& base, std::span<const std::string_view> elems) {
  std::vector<std::string_view> segs;
  auto add = [&segs](std::string_view p) {
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view seg = p.substr(0, slash);
      p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!segs.empty()) segs.pop_back();
        continue;
      }
      segs.push_back(seg);
    }
  };
  add(base.Path);
  for (std::string_view e : elems) add(e);

  // The segments are views into base.Path and elems. Clearing the path of a copy leaves them
  // valid.
  URL out = base;
  out.Path.clear();
  for (std::string_view seg : segs) {
    out.Path += '/';
    out.Path += seg;
  }
  if (out.Path.empty()) out.Path.push_back('/');
  if (!elems.empty() && elems.back().ends_with('/') && out.Path != "/") out.Path += '/';
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F, giving '2' and 'F', hence "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  // Erases before appending, so a replaced field moves to the end of the order. The name is
  // compared here and only moved afterwards.
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (equalFold(f.first, name)) return f.second;
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

Request Request::New(base::Context ctx, std::string method, URL url,
                     std::span<const uint8_t> body) {
  Request r;
  r.Method = std::move(method);
  // Must precede the move of url in the next statement, which would leave its Host unspecified.
  r.Host = url.Host;
  r.Url = std::move(url);
  r.Body = body;
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Ctx = std::move(ctx);
  return r;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

base::Error ReadFull(base::Reader& r, std::span<uint8_t> buf) {
  // A read may deliver less than asked, so the span shrinks by what arrived until nothing is left.
  // An empty buf succeeds without touching r.
  while (!buf.empty()) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return ErrUnexpectedEOF();
    buf = buf.subspan(*n);
  }
  return {};
}

base::Error netError(std::string message, bool timeout) {
  return base::Error::WithPayload(std::move(message), std::make_shared<const NetError>(timeout));
}

base::Error handshakeError(std::string message, base::Error cause) {
  return base::Error::WithPayload(std::move(message),
                                  std::make_shared<const NetError>(false, true), std::move(cause));
}

}  // namespace ostrel::sdk::kms::internal::https
