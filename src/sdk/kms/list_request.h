// The request of every list command.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms {

struct ListRequest {
  // Not carried in the message: it names the enclave in the request path.
  std::string Enclave{};
  std::string Prefix{};
  std::string ContinueAt{};
  // Most items wanted, 0 for the server's default; negative travels as 0.
  int64_t Limit = 0;

  base::Error MarshalPB(::varrok::kms::ListRequest& msg) const;
  base::Error UnmarshalPB(const ::varrok::kms::ListRequest& msg);
  bool operator==(const ListRequest&) const = default;
};

}  // namespace ostrel::sdk::kms
