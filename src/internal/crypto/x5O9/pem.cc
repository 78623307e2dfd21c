#include "internal/crypto/x5O9/pem.h"

#include <openssl/crypto.h>

namespace ostrel::internal::crypto::x5O9 {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The line at the start of s (without its line break) and what follows it.
std::pair<std::string_view, std::string_view> nextLine(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return {trimRight(s), {}};
  return {trimRight(s.substr(0, nl)), s.substr(nl + 1)};
}

// Decodes a block whose BEGIN line starts data.
std::optional<PEMBlock> decodeAt(std::string_view data, std::string_view& rest) {
  auto [begin, after] = nextLine(data);
  if (begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes))
    return std::nullopt;
  PEMBlock block;
  block.Type = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());

  // Headers: leading "Name: value" lines; the first line without a colon
  // (the blank separator, a body line or END) ends them.
  std::string_view body = after;
  for (;;) {
    auto [line, next] = nextLine(body);
    size_t colon = line.find(':');
    if (body.empty() || colon == std::string_view::npos) break;
    block.Headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                               std::string(trimSpace(line.substr(colon + 1))));
    body = next;
  }

  const std::string end_line = std::string(kEnd) + block.Type + std::string(kDashes);
  size_t end;
  if (body.starts_with(end_line)) {
    end = 0;
  } else {
    end = body.find("\n" + end_line);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  }
  auto [end_text, tail] = nextLine(body.substr(end));
  if (end_text != end_line) return std::nullopt;

  std::string b64;
  b64.reserve(end);
  for (char c : body.substr(0, end))
    if (!isSpace(c)) b64.push_back(c);
  auto der = base::DecodeBase64(b64);
  if (!der) return std::nullopt;
  block.Bytes = std::move(*der);
  rest = tail;
  return block;
}

}  // namespace

const std::string* PEMBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (k == name) return &v;
  return nullptr;
}

std::optional<PEMBlock> decodePEM(std::string_view data, std::string_view& rest, bool skip_text) {
  if (!skip_text) {
    if (!data.starts_with(kBegin)) return std::nullopt;
    return decodeAt(data, rest);
  }
  for (size_t pos = 0;;) {
    size_t at = data.find(kBegin, pos);
    if (at == std::string_view::npos) return std::nullopt;
    if (auto block = decodeAt(data.substr(at), rest)) return block;
    pos = at + kBegin.size();
  }
}

std::string encodePEM(std::string_view type, std::span<const uint8_t> der) {
  std::string b64 = base::EncodeBase64(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  cleanse(b64);
  return out;
}

std::string_view trimSpace(std::string_view data) {
  while (!data.empty() && isSpace(data.front())) data.remove_prefix(1);
  return trimRight(data);
}

void cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }
void cleanse(base::Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace ostrel::internal::crypto::x5O9
