// Answers of the key commands. Plaintexts are secrets: no printers.
#pragma once

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "base/time.h"
#include "mtls/identity.h"
#include "sdk/kms/key_type.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {

// Versions travel as their low 32 bits.

struct KeyStatusResponse {
  std::string Name{};
  int64_t Version = 0;
  // Always written as its name ("!INVALID:0" for Unspecified); reading
  // accepts only "AES256" and "ChaCha20".
  SecretKeyType Type = SecretKeyType::Unspecified;
  base::Time CreatedAt{};
  mtls::Identity CreatedBy{};

  base::Error MarshalPB(::varrok::kms::KeyStatusResponse& msg) const;
  // Sets nothing when the type or CreatedBy fails to parse.
  base::Error UnmarshalPB(const ::varrok::kms::KeyStatusResponse& msg);
  bool operator==(const KeyStatusResponse&) const = default;
};

struct DecryptResponse {
  base::Bytes Plaintext{};

  base::Error MarshalPB(::varrok::kms::DecryptResponse& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DecryptResponse& msg);
  bool operator==(const DecryptResponse&) const = default;
};

struct GenerateKeyResponse {
  int64_t Version = 0;
  base::Bytes Plaintext{};
  base::Bytes Ciphertext{};

  base::Error MarshalPB(::varrok::kms::GenerateKeyResponse& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::GenerateKeyResponse& msg);
  bool operator==(const GenerateKeyResponse&) const = default;
};

struct MACResponse {
  int64_t Version = 0;
  base::Bytes MAC{};

  base::Error MarshalPB(::varrok::kms::MACResponse& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::MACResponse& msg);
  bool operator==(const MACResponse&) const = default;
};

}  // namespace ostrel::sdk::kms
