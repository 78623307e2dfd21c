// Parses arbitrary text as a software HSM key: a parsed key must print back
// to exactly its text, and anything else must fail without stopping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hsm/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = ostrel::hsm::ParseKey(text);
  if (k && k->String() != text) std::abort();
  return 0;
}
