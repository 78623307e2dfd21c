// Requests of the key commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "sdk/kms/key_type.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

// Version numbers travel clamped (negative as 0) unless a type says otherwise.
// Key types travel as their names, Unspecified as the empty text.
//
// Key material and plaintexts are secrets: these types have no printer.

struct CreateKeyRequest {
  std::string Name{};
  SecretKeyType Type = SecretKeyType::Unspecified;  // Unspecified: the server's choice
  bool AddVersion = false;

  base::Error MarshalPB(::varrok::kms::CreateKeyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::CreateKeyRequest& msg);
  bool operator==(const CreateKeyRequest&) const = default;
};

struct ImportKeyRequest {
  std::string Name{};
  SecretKeyType Type = SecretKeyType::Unspecified;
  base::Bytes Key{};

  base::Error MarshalPB(::varrok::kms::ImportKeyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ImportKeyRequest& msg);
  bool operator==(const ImportKeyRequest&) const = default;
};

// One version of an imported key ring.
struct ImportKeyVersion {
  uint32_t Version = 0;
  SecretKeyType Type = SecretKeyType::Unspecified;
  base::Bytes Key{};
  base::Bytes MACKey{};

  bool operator==(const ImportKeyVersion&) const = default;
};

struct ImportKeyRingRequest {
  std::string Name{};
  std::vector<ImportKeyVersion> Versions{};

  // Fails for an empty name or no versions.
  base::Error MarshalPB(::varrok::kms::ImportKeyRingRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ImportKeyRingRequest& msg);
  bool operator==(const ImportKeyRingRequest&) const = default;
};

struct DeleteKeyRequest {
  std::string Name{};
  int64_t Version = 0;  // 0: the latest
  bool AllVersions = false;

  // Both fail when AllVersions is set together with a version above 0.
  base::Error MarshalPB(::varrok::kms::DeleteKeyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DeleteKeyRequest& msg);
  bool operator==(const DeleteKeyRequest&) const = default;
};

struct KeyStatusRequest {
  std::string Name{};
  int64_t Version = 0;

  base::Error MarshalPB(::varrok::kms::KeyStatusRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::KeyStatusRequest& msg);
  bool operator==(const KeyStatusRequest&) const = default;
};

struct EncryptRequest {
  std::string Name{};
  int64_t Version = 0;
  base::Bytes Plaintext{};
  base::Bytes AssociatedData{};

  base::Error MarshalPB(::varrok::kms::EncryptRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::EncryptRequest& msg);
  bool operator==(const EncryptRequest&) const = default;
};

struct GenerateKeyRequest {
  std::string Name{};
  int64_t Version = 0;
  base::Bytes AssociatedData{};
  int64_t Length = 0;  // data-key bytes; 0: the server's default

  base::Error MarshalPB(::varrok::kms::GenerateKeyRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::GenerateKeyRequest& msg);
  bool operator==(const GenerateKeyRequest&) const = default;
};

struct MACRequest {
  std::string Name{};
  int64_t Version = 0;
  base::Bytes Message{};

  base::Error MarshalPB(::varrok::kms::MACRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::MACRequest& msg);
  bool operator==(const MACRequest&) const = default;
};

struct DecryptRequest {
  std::string Name{};
  // Travels truncated to its low 32 bits, not clamped: -1 goes out as 4294967295.
  int64_t Version = 0;
  base::Bytes Ciphertext{};
  base::Bytes AssociatedData{};

  base::Error MarshalPB(::varrok::kms::DecryptRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DecryptRequest& msg);
  bool operator==(const DecryptRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
