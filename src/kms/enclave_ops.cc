// The enclave commands.
#include "kms/dispatch.h"

namespace ostrel::kms {

void addEnclaveOps(dispatchTable&) {}

}  // namespace ostrel::kms
