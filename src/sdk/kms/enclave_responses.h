// Answers of the enclave commands.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "mtls/identity.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::sdk::kms {

struct EnclaveStatusResponse {
  std::string Name{};
  base::Time CreatedAt{};
  mtls::Identity CreatedBy{};

  base::Error MarshalPB(::varrok::kms::EnclaveStatusResponse& msg) const;
  // Sets nothing when CreatedBy is not an identity.
  base::Error UnmarshalPB(const ::varrok::kms::EnclaveStatusResponse& msg);
  bool operator==(const EnclaveStatusResponse&) const = default;
};

}  // namespace ostrel::sdk::kms
