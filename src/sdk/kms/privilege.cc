/*
 * Gives privileges their names; a number without one is printed unsigned, so 4 becomes
 * "!INVALID:4".
 */
#include "sdk/kms/privilege.h"

namespace ostrel::sdk::kms {

std::string String(Privilege p) {
  switch (p) {
    case Privilege::SysAdmin:
      return "SysAdmin";
    case Privilege::Admin:
      return "Admin";
    case Privilege::User:
      return "User";
    default:
      return "!INVALID:" + std::to_string(static_cast<uint32_t>(p));
  }
}

}  // namespace ostrel::sdk::kms
