// The rights of an identity.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::sdk::kms {

// 0 means no privilege given; other numbers than 1 to 3 may arrive from a peer.
enum class Privilege : uint32_t {
  None = 0,
  SysAdmin = 1,
  Admin = 2,
  User = 3,
};

// The name, or "!INVALID:" and the number (also for None).
std::string String(Privilege p);

}  // namespace ostrel::sdk::kms
