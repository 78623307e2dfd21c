// Requests of the enclave commands.
#pragma once

#include <string>

#include "base/error.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

// The name is the whole request, so two requests are equal exactly when their names match.
struct CreateEnclaveRequest {
  std::string Name{};

  base::Error MarshalPB(::varrok::kms::CreateEnclaveRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::CreateEnclaveRequest& msg);
  bool operator==(const CreateEnclaveRequest&) const = default;
};

// Has the same shape as the create request but stays a separate type, tied to its own message.
struct DeleteEnclaveRequest {
  std::string Name{};

  base::Error MarshalPB(::varrok::kms::DeleteEnclaveRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::DeleteEnclaveRequest& msg);
  bool operator==(const DeleteEnclaveRequest&) const = default;
};

struct EnclaveStatusRequest {
  std::string Name{};

  // Sets just the name in msg; UnmarshalPB reads the same field back, so a round trip gives an
  // equal request.
  base::Error MarshalPB(::varrok::kms::EnclaveStatusRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::EnclaveStatusRequest& msg);
  bool operator==(const EnclaveStatusRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
