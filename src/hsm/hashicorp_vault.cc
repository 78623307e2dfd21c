#include "hsm/hashicorp_vault.h"

namespace ostrel::hsm {

std::string HashicorpVault::Name() const { return "hsm:hashicorp:vault"; }

std::string OpenBao::Name() const { return "hsm:openssf:openbao"; }

}  // namespace ostrel::hsm
