#include "sdk/kms/protobuf/utf8.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <vector>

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

}  // namespace

base::Error CheckUTF8(const gp::Message& msg) {
  const gp::Reflection* r = msg.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  std::string scratch;
  for (const gp::FieldDescriptor* f : fields) {
    if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i)
          if (!ValidUTF8(r->GetRepeatedStringReference(msg, f, i, &scratch)))
            return invalidField(f);
      } else if (!ValidUTF8(r->GetStringReference(msg, f, &scratch))) {
        return invalidField(f);
      }
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i)
          if (base::Error err = CheckUTF8(r->GetRepeatedMessage(msg, f, i))) return err;
      } else if (base::Error err = CheckUTF8(r->GetMessage(msg, f))) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace ostrel::sdk::kms::protobuf
