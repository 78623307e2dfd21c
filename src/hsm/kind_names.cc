/*
 * Gives three vendor kinds their fixed names, under which their entries in the sealed-root-key
 * record are found again.
 */
#include "hsm/entrust_key_control.h"
#include "hsm/fortanix_dsm.h"
#include "hsm/thales_cipher_trust_manager.h"

namespace ostrel::hsm {

std::string EntrustKeyControl::Name() const { return "hsm:entrust:keycontrol"; }
std::string FortanixDSM::Name() const { return "hsm:fortanix:dsm"; }
std::string ThalesCipherTrustManager::Name() const { return "hsm:thales:ciphertrust"; }

}  // namespace ostrel::hsm
