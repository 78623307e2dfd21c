// Reads arbitrary bytes as an identity text, a binary identity and a private
// key text. Whatever parses must write a text that parses back to the same
// identity; whatever fails must fail with a message that does not repeat the
// key material it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace mtls = ostrel::mtls;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void identityText(std::string_view text) {
  auto id = mtls::ParseIdentity(text);
  if (!id) {
    check(!id.error().Message().empty());
    return;
  }
  if (text.empty()) return check(id->IsZero());
  std::string again = id->MarshalText();
  check(again.size() == 46);
  auto back = mtls::ParseIdentity(again);
  check(back.has_value() && *back == *id);
}

void identityBinary(std::span<const uint8_t> data) {
  mtls::Identity id;
  if (ostrel::base::Error err = id.UnmarshalBinary(data)) {
    check(!err.Message().empty() && id.IsZero());
    return;
  }
  ostrel::base::Bytes again = id.MarshalBinary();
  check(again.size() == data.size() && std::equal(again.begin(), again.end(), data.begin()));
}

void privateKeyText(std::string_view text) {
  auto key = mtls::ParsePrivateKey(text);
  if (!key) {
    const std::string& msg = key.error().Message();
    check(!msg.empty());
    // Key material never reaches an error text.
    if (text.size() >= 3 + 16) check(msg.find(text.substr(3)) == std::string::npos);
    return;
  }
  check(!key->Identity().IsZero() && key->Private() != nullptr && key->Public() != nullptr);
  auto again = key->MarshalText();
  check(again.has_value());
  auto back = mtls::ParsePrivateKey(*again);
  check(back.has_value() && back->Identity() == key->Identity());
  auto third = back->MarshalText();
  check(third.has_value() && *third == *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  identityText(text);
  identityBinary({data, size});
  privateKeyText(text);
  return 0;
}
