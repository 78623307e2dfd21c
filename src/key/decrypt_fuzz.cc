// Opens arbitrary bytes as ciphertexts of fixed keys: nothing but
// ErrInvalidCiphertext may come back, and nothing may stop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "key/secret_key.h"
#include "sdk/kms/error.h"

namespace {

const ostrel::key::SecretKey& fixedKey(bool aes) {
  static const uint8_t bytes[32] = {1, 2, 3};
  static const auto a = *ostrel::key::NewSecretKey(ostrel::key::SecretKeyType::AES256, bytes);
  static const auto c = *ostrel::key::NewSecretKey(ostrel::key::SecretKeyType::ChaCha20, bytes);
  return aes ? a : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  // The first byte picks the cipher and how much of the rest is associated data.
  const size_t adLen = std::min<size_t>(data[0] >> 1, input.size());
  auto pt = fixedKey(data[0] & 1).Decrypt(input.subspan(adLen), input.first(adLen));
  if (pt || !ostrel::base::Is(pt.error(), ostrel::sdk::kms::ErrInvalidCiphertext)) std::abort();
  return 0;
}
