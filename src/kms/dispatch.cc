/*
 * Stores operations by command code in a fixed array, where set drops and find misses codes from
 * 512 up, and builds the node's shared table on first use.
 */
#include "kms/dispatch.h"

namespace ostrel::kms {

void dispatchTable::set(operation o) {
  const uint16_t code = o.cmd.Code();
  if (code >= kCodes) return;
  ops_[code] = std::make_unique<operation>(std::move(o));
}

const operation* dispatchTable::find(uint16_t code) const {
  return code < kCodes ? ops_[code].get() : nullptr;
}

const dispatchTable& commandTable() {
  static const dispatchTable* table = [] {
    auto* t = new dispatchTable;
    addClusterOps(*t);
    addEnclaveOps(*t);
    addKeyOps(*t);
    addPolicyOps(*t);
    addIdentityOps(*t);
    return t;
  }();
  return *table;
}

}  // namespace ostrel::kms
