// The cluster commands.
#include "kms/dispatch.h"

namespace ostrel::kms {

void addClusterOps(dispatchTable&) {}

}  // namespace ostrel::kms
