// The policy commands.
#include "kms/dispatch.h"

namespace ostrel::kms {

void addPolicyOps(dispatchTable&) {}

}  // namespace ostrel::kms
