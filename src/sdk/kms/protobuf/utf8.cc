#include "sdk/kms/protobuf/utf8.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/kms/protobuf/quiet.h"

namespace ostrel::sdk::kms::protobuf {

namespace gp = ::google::protobuf;

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

namespace {

base::Error invalidField(const gp::FieldDescriptor* f) {
  return base::Errorf("protobuf: string field {} holds invalid UTF-8", f->full_name());
}

// Nesting deeper than the library itself parses is not followed.
constexpr int kMaxDepth = 100;

bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Skips the fields of a group up to its end tag (field number v); groups
// only occur among the unknown fields a message keeps and writes back.
bool skipGroup(const uint8_t*& p, const uint8_t* end, uint64_t v, int depth) {
  if (depth > kMaxDepth) return false;
  while (p < end) {
    uint64_t tag, n;
    if (!readVarint(p, end, tag)) return false;
    switch (tag & 7) {
      case 0:
        if (!readVarint(p, end, n)) return false;
        continue;
      case 1:
        n = 8;
        break;
      case 5:
        n = 4;
        break;
      case 2:
        if (!readVarint(p, end, n)) return false;
        break;
      case 3:
        if (!skipGroup(p, end, tag >> 3, depth + 1)) return false;
        continue;
      case 4:
        return (tag >> 3) == v;
      default:
        return false;
    }
    if (n > static_cast<uint64_t>(end - p)) return false;
    p += n;
  }
  return false;
}

base::Error walk(const gp::Descriptor& d, const uint8_t* p, const uint8_t* end, int depth) {
  const auto malformed = [&d] {
    return base::Errorf("protobuf: malformed encoding of {}", d.full_name());
  };
  if (depth > kMaxDepth) return malformed();
  while (p < end) {
    uint64_t tag;
    if (!readVarint(p, end, tag)) return malformed();
    const uint64_t v = tag >> 3;
    uint64_t n;
    switch (tag & 7) {
      case 0:
        if (!readVarint(p, end, n)) return malformed();
        continue;
      case 1:
        n = 8;
        break;
      case 5:
        n = 4;
        break;
      case 2: {
        if (!readVarint(p, end, n) || n > static_cast<uint64_t>(end - p)) return malformed();
        // A known field's number with this wire type is that field: the
        // parser keeps other wire types of it as unknown fields.
        const gp::FieldDescriptor* f =
            v <= INT32_MAX ? d.FindFieldByNumber(static_cast<int>(v)) : nullptr;
        if (f && f->type() == gp::FieldDescriptor::TYPE_STRING) {
          if (!ValidUTF8(std::string_view(reinterpret_cast<const char*>(p), n)))
            return invalidField(f);
        } else if (f && f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
          if (base::Error err = walk(*f->message_type(), p, p + n, depth + 1)) return err;
        }
        break;
      }
      case 3:  // an unknown group, kept as it came
        if (!skipGroup(p, end, v, depth + 1)) return malformed();
        continue;
      default:
        return malformed();
    }
    if (n > static_cast<uint64_t>(end - p)) return malformed();
    p += n;
  }
  return {};
}

}  // namespace

base::Error CheckUTF8Encoded(const gp::Descriptor& type, std::span<const uint8_t> data) {
  return walk(type, data.data(), data.data() + data.size(), 0);
}

// The check reads the message's encoding, not the message: reflection over a
// map field makes the library keep a hidden copy of every entry, which for a
// key ring are key versions that nothing would clear.
base::Error CheckUTF8(const gp::Message& msg) {
  std::string enc;
  {
    QuietLogs quiet;  // the library's own complaint would precede ours
    msg.SerializePartialToString(&enc);
  }
  base::Error err = CheckUTF8Encoded(
      *msg.GetDescriptor(), std::span(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
  explicit_bzero(enc.data(), enc.size());
  return err;
}

}  // namespace ostrel::sdk::kms::protobuf
