/*
 * Fills spans with random bytes from OpenSSL or from a caller's source. An empty span succeeds
 * without a draw.
 */
#include "internal/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace ostrel::internal::crypto {

base::Error ReadRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so larger spans are filled in several rounds.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return base::Error::New("crypto: failed to read random bytes");
    }
    out = out.subspan(n);
  }
  return {};
}

base::Error ReadRandom(const RandomSource& source, std::span<uint8_t> out) {
  return source ? source(out) : ReadRandom(out);
}

}  // namespace ostrel::internal::crypto
