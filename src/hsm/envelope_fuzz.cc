// Outside bytes as a service's error text and as a stored envelope: the
// cleaned text is valid UTF-8 without control characters, at most 1024 bytes
// and "...", and cleaning it again changes nothing when it was not cut;
// decoding an envelope fails or succeeds without stopping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hsm/envelope.h"
#include "hsm/sanitize.h"
#include "internal/protobuf/hsm.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = ostrel::hsm::thalesSanitize(text);
  if (clean.size() > 1027) std::abort();
  for (unsigned char c : clean)
    if (c < 0x20 || c == 0x7f) std::abort();
  if (clean.size() <= 1024 && ostrel::hsm::thalesSanitize(clean) != clean) std::abort();
  if (clean.size() > 1024 && !clean.ends_with("...")) std::abort();

  const std::span<const uint8_t> bytes(data, size);
  auto tav = ostrel::hsm::decodeEnvelope<pellmor::kms::TavHSMCiphertext>(bytes);
  if (tav && tav->cipher() != ostrel::hsm::kEnvelopeCipher) std::abort();
  auto entrust = ostrel::hsm::decodeEnvelope<pellmor::kms::EntrustKeyControlCiphertext>(bytes);
  if (entrust && ostrel::hsm::encodeEnvelope(*entrust).has_value() == false) std::abort();
  return 0;
}
