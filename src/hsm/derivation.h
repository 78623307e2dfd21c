// The constants from which the network HSMs derive private keys, and that
// derivation. Every derived API key and node identity depends on these bytes:
// they are frozen, and changing one changes every key that a cluster derives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "mtls/private_key.h"

namespace ostrel::hsm {

// The derivation context of the node keys, which every node of a cluster
// passes to PrivateKey of each of its HSMs.
inline constexpr std::string_view kInternodeLabel = "ostrel:internode";
static_assert(kInternodeLabel.size() == 16);

// Put in front of every derivation context by the network kinds, so that
// their seeds never equal a MAC or encryption made for another purpose.
inline constexpr std::string_view kAPIKeyPrefix = "ostrel:hsm:apikey";
static_assert(kAPIKeyPrefix.size() == 17);

// The DeriveKey labels of the kinds that derive from a service encryption K.
inline constexpr std::string_view kEntrustLabel = "ostrel:hsm:entrust";
inline constexpr std::string_view kThalesLabel = "ostrel:hsm:thales";
inline constexpr std::string_view kFortanixLabel = "ostrel:hsm:fortanix";
static_assert(kEntrustLabel.size() == 18);
static_assert(kThalesLabel.size() == 17);
static_assert(kFortanixLabel.size() == 19);

// The fixed blocks that the services encrypt to give K, and the fixed CBC IV:
// SHA-256 of "ostrel:hsm:block:" followed by a word, cut to the length. The
// IV has its own word: the block's word would make it the block's first
// half, and the first CBC output the service key's encryption of zeros.
// Word "entrust".
inline constexpr std::array<uint8_t, 16> kEntrustBlock = {
    0x51, 0x12, 0x34, 0xb4, 0x2c, 0xda, 0x8a, 0x50, 0x14, 0x15, 0x73, 0x41, 0x57, 0x95, 0x5d, 0x71};
// Word "thales".
inline constexpr std::array<uint8_t, 16> kThalesBlock = {
    0xbd, 0x4b, 0xbd, 0xa4, 0xfa, 0x83, 0x31, 0xc3, 0x55, 0xd6, 0xb9, 0x23, 0xd3, 0x30, 0xd5, 0xbe};
// Word "fortanix".
inline constexpr std::array<uint8_t, 32> kFortanixBlock = {
    0x98, 0x19, 0xee, 0x6b, 0x33, 0x81, 0x3f, 0x63, 0x1e, 0xf0, 0x62, 0xa8, 0x53, 0x9b, 0x43, 0xed,
    0x8b, 0xd6, 0xaf, 0x22, 0x28, 0xf6, 0x62, 0xf6, 0x44, 0x46, 0x7e, 0xaa, 0x7b, 0xf3, 0x40, 0x54};
// Word "fortanix-iv".
inline constexpr std::array<uint8_t, 16> kFortanixIV = {
    0xdf, 0x5c, 0x40, 0x0e, 0xb0, 0x3f, 0xf0, 0xf7, 0x34, 0x15, 0x1e, 0x2f, 0xf2, 0xf9, 0x70, 0xa3};
static_assert(kEntrustBlock.size() == 16 && kThalesBlock.size() == 16);
static_assert(kFortanixBlock.size() == 32 && kFortanixIV.size() == 16);

// The prefixed context M: kAPIKeyPrefix followed by context.
base::Bytes prefixSeed(std::span<const uint8_t> context);

// The seed DeriveKey(SHA-256, k, 32, label, prefixSeed(context)) into seed.
void deriveSeed(std::span<const uint8_t> k, std::string_view label,
                std::span<const uint8_t> context, std::span<uint8_t, 32> seed);

// newPrivateKey of deriveSeed's seed; the seed is cleansed.
base::Result<mtls::PrivateKey> derivePrivateKey(std::span<const uint8_t> k, std::string_view label,
                                                std::span<const uint8_t> context);

}  // namespace ostrel::hsm
