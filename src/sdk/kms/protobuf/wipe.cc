#include "sdk/kms/protobuf/wipe.h"

#include <google/protobuf/descriptor.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostrel::sdk::kms::protobuf {

namespace gp = ::google::protobuf;

namespace {

// The reference is the field's own string (the scratch is only used for
// cord fields, which these messages have none of); the message is not const,
// so writing through it is sound.
void clear(const std::string& s, const std::string& scratch) {
  if (&s != &scratch && !s.empty()) explicit_bzero(const_cast<char*>(s.data()), s.size());
}

}  // namespace

void Wipe(gp::Message& msg) {
  const gp::Reflection* r = msg.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  std::string scratch;
  for (const gp::FieldDescriptor* f : fields) {
    if (f->is_map()) continue;
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i)
          clear(r->GetRepeatedStringReference(msg, f, i, &scratch), scratch);
      } else {
        clear(r->GetStringReference(msg, f, &scratch), scratch);
      }
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(msg, f); i < n; ++i)
          Wipe(*r->MutableRepeatedMessage(&msg, f, i));
      } else {
        Wipe(*r->MutableMessage(&msg, f));
      }
    }
  }
}

}  // namespace ostrel::sdk::kms::protobuf
