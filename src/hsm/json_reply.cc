/*
 * Turns a service's reply into a JSON object and reads typed fields out of it. readJSON fetches
 * the text and hands it to decodeObject; callers then pick fields with the read functions, which
 * share find and so treat an absent field and a null one alike. Each field reader resets its
 * output first, so a failed or missing field never leaves an old value behind. Texts that may
 * carry secrets are overwritten by the wipe functions once they have been used.
 */
#include "hsm/json_reply.h"

#include <openssl/crypto.h>

#include <limits>

#include "hsm/http_helpers.h"
#include "hsm/sanitize.h"

namespace ostrel::hsm {
namespace {

// The value of name, or null when obj does not hold it.
const json* find(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error wrongType(std::string_view name, std::string_view want, const json& v) {
  return base::Errorf("cannot read {} into field \"{}\" of type {}", v.type_name(), name, want);
}

}  // namespace

base::Result<json> decodeObject(std::string_view text) {
  // An empty or blank body gets a short error of its own instead of the parser's message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return base::Fail(base::Error::New("EOF"));
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the tag says
    // nothing to a reader.
    if (what.starts_with("[json.exception.")) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail(base::Error::New(thalesSanitize(what)));
  }
  // A bare null counts as a reply without fields, so the field readers work on it unchanged.
  if (j.is_null()) return json::object();
  if (!j.is_object())
    return base::Fail(base::Errorf("cannot read {} into a reply object", j.type_name()));
  return j;
}

base::Result<const json*> readObject(const json& obj, std::string_view name) {
  // Shared by all calls and never changed, so the returned pointer stays valid; a pointer to a
  // held object lives only as long as obj.
  static const json empty = json::object();
  const json* v = find(obj, name);
  if (!v) return &empty;
  if (!v->is_object()) return base::Fail(wrongType(name, "object", *v));
  return v;
}

std::string dumpAndWipe(jsonBody& body) {
  std::string text = body.dump();
  // The dump must come first, since wiping overwrites the strings inside body.
  wipe(body);
  return text;
}

base::Result<json> readJSON(sdk::kms::internal::https::Response& res, size_t limit) {
  auto text = readBody(res, limit);
  if (!text) return base::Fail(text.error());
  auto v = decodeObject(*text);
  // Runs whether or not the decoding succeeded. The strings in the returned JSON are copies, which
  // the caller has to wipe.
  wipe(*text);
  return v;
}

base::Error readText(const json& obj, std::string_view name, std::string& out) {
  out.clear();
  const json* v = find(obj, name);
  if (!v) return {};
  if (!v->is_string()) return wrongType(name, "string", *v);
  out = v->get_ref<const std::string&>();
  return {};
}

base::Error readBytes(const json& obj, std::string_view name, base::Bytes& out) {
  out.clear();
  const json* v = find(obj, name);
  if (!v) return {};
  if (!v->is_string()) return wrongType(name, "bytes", *v);
  base::Result<base::Bytes> b = base::DecodeBase64(v->get_ref<const std::string&>());
  if (!b) return base::Errorf("field \"{}\": {}", name, b.error());
  out = std::move(*b);
  return {};
}

base::Error readUint32(const json& obj, std::string_view name, uint32_t& out) {
  out = 0;
  const json* v = find(obj, name);
  if (!v) return {};
  // A number above 64 bits or with a fraction parses as a float.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v->get<uint64_t>());
    return {};
  }
  // Reached by -1, 1.5 and 4294967296, which are numbers but no uint32; a quoted "7" falls through
  // to the type error.
  if (v->is_number())
    return base::Errorf("number out of range for field \"{}\" of type uint32", name);
  return wrongType(name, "uint32", *v);
}

base::Error readInt(const json& obj, std::string_view name, int64_t& out) {
  out = 0;
  const json* v = find(obj, name);
  if (!v) return {};
  // The parser keeps non-negative integers as unsigned, so only those can exceed the signed range:
  // 9223372036854775808 is refused, while a negative integer always fits.
  if (v->is_number_integer() &&
      (v->is_number_unsigned() ? v->get<uint64_t>() <= std::numeric_limits<int64_t>::max()
                               : true)) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number()) return base::Errorf("number out of range for field \"{}\" of type int", name);
  return wrongType(name, "int", *v);
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace ostrel::hsm
