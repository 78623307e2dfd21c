// The identity commands.
#include "kms/dispatch.h"

namespace ostrel::kms {

void addIdentityOps(dispatchTable&) {}

}  // namespace ostrel::kms
