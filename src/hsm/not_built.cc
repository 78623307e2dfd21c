// Operations of the network kinds whose connectors are not in this build yet:
// each fails with a plain error and contacts nothing. A kind's definitions
// leave this file when its connector arrives.
#include "hsm/entrust_key_control.h"

namespace ostrel::hsm {
namespace {

base::Error notBuilt(const HSM& kind) {
  return base::Errorf("hsm: {} is not supported by this build", kind.Name());
}

}  // namespace

#define OSTREL_HSM_NOT_BUILT(Kind)                                                          \
  base::Result<mtls::PrivateKey> Kind::PrivateKey(const base::Context&,                     \
                                                  std::span<const uint8_t>) {               \
    return base::Fail(notBuilt(*this));                                                     \
  }                                                                                         \
  base::Result<base::Bytes> Kind::Seal(const base::Context&, std::span<const uint8_t>) {    \
    return base::Fail(notBuilt(*this));                                                     \
  }                                                                                         \
  base::Result<base::Bytes> Kind::Unseal(const base::Context&, std::span<const uint8_t>) {  \
    return base::Fail(notBuilt(*this));                                                     \
  }

OSTREL_HSM_NOT_BUILT(EntrustKeyControl)

#undef OSTREL_HSM_NOT_BUILT

}  // namespace ostrel::hsm
