// The key commands.
#include "kms/dispatch.h"

namespace ostrel::kms {

void addKeyOps(dispatchTable&) {}

}  // namespace ostrel::kms
