// Sources of random bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace ostrel::internal::crypto {

// Fills the whole span or returns an error. An empty RandomSource stands for
// the platform's cryptographically secure source.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;

// Fills out from the platform's cryptographically secure source. Thread-safe.
base::Error ReadRandom(std::span<uint8_t> out);

// Fills out from source, or from the platform's source when source is empty.
base::Error ReadRandom(const RandomSource& source, std::span<uint8_t> out);

// Fills out from the platform's secure source, for values that are made public
// (salts, nonces) and never for keys: short reads are served from bytes that
// each thread draws ahead and keeps in memory until they are handed out. A
// forked child never hands out its parent's bytes. Thread-safe; not
// async-signal-safe.
base::Error ReadPublicRandom(std::span<uint8_t> out);

}  // namespace ostrel::internal::crypto
