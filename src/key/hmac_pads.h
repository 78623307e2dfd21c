// Package-internal: HMAC-SHA-256 under one 32-byte key with the key's two pad
// blocks hashed once, so that each message costs only its own compressions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "key/aead.h"

namespace ostrel::key {

// The SHA-256 states after the key's inner and outer pad blocks. Equivalent
// to the key: cleanse it like the key.
struct HMACPads {
  std::array<uint32_t, 8> inner;
  std::array<uint32_t, 8> outer;
};

// Whether HMACPads may stand in for the HMAC of the provider in force: only
// while the default provider serves SHA-256, whose code they call directly.
// Elsewhere (FIPS mode) HMAC goes through the provider. Decided at first use,
// like the fetches of the ciphers.
bool hmacPadsUsable();

// The pad states of key.
void makeHMACPads(KeyBytes key, HMACPads& out);

// HMAC-SHA-256 of msg under the key of pads into out.
void hmacWithPads(const HMACPads& pads, std::span<const uint8_t> msg, std::span<uint8_t, 32> out);

}  // namespace ostrel::key
