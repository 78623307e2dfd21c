// Package-internal: reading the JSON replies of the services. A field that is
// absent or null reads as empty, as a reply record would leave it; a field of
// the wrong type or bad base64 fails the decoding. No error quotes a value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "hsm/http_helpers.h"
#include "sdk/kms/internal/https/http.h"

namespace ostrel::hsm {

using json = nlohmann::json;

// text as one JSON value that is an object or null (an empty object). The
// error is the parser's text, cleaned: it may hold a piece of the reply.
base::Result<json> decodeObject(std::string_view text);

// The object held at name, or an empty one when obj holds none.
base::Result<const json*> readObject(const json& obj, std::string_view name);

// The text of a request body; the body's own texts (secrets, keys) are
// wiped.
std::string dumpAndWipe(jsonBody& body);

// The body of a 200 reply, read up to limit bytes and decoded as with
// decodeObject; the text read, which may hold a token or a key, is wiped.
base::Result<json> readJSON(sdk::kms::internal::https::Response& res, size_t limit);

base::Error readText(const json& obj, std::string_view name, std::string& out);
// Padded standard base64.
base::Error readBytes(const json& obj, std::string_view name, base::Bytes& out);
// A whole number in 0..4294967295.
base::Error readUint32(const json& obj, std::string_view name, uint32_t& out);
// A whole number that fits 64 bits.
base::Error readInt(const json& obj, std::string_view name, int64_t& out);

void wipe(std::string& s);
// Overwrites every string inside j before it goes: request and reply bodies
// carry data keys in base64.
template <class J>
void wipe(J& j) {
  if (j.is_string()) {
    wipe(j.template get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) wipe(v);
  }
}

}  // namespace ostrel::hsm
