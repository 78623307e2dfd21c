/*
 * Pins the name of each vendor kind, so that an edit which would orphan stored root-key entries
 * fails here. The kinds are made without any configuration, because a name must not depend on it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hsm/entrust_key_control.h"
#include "hsm/fortanix_dsm.h"
#include "hsm/hashicorp_vault.h"
#include "hsm/ostrel.h"
#include "hsm/thales_cipher_trust_manager.h"

namespace ostrel::hsm {
namespace {

// The names key the sealed root-key entries of every database: they never
// change.
TEST(Kinds, Names) {
  const std::vector<std::pair<std::shared_ptr<HSM>, std::string>> kinds = {
      {std::make_shared<HashicorpVault>(), "hsm:hashicorp:vault"},
      {std::make_shared<OpenBao>(), "hsm:openssf:openbao"},
      {std::make_shared<EntrustKeyControl>(), "hsm:entrust:keycontrol"},
      {std::make_shared<FortanixDSM>(), "hsm:fortanix:dsm"},
      {std::make_shared<ThalesCipherTrustManager>(), "hsm:thales:ciphertrust"},
      {std::make_shared<Ostrel>(), "hsm:varrok:ostrel"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(kind->Name(), name);
    // A false error means success: closing a kind that was never configured or used must work.
    EXPECT_FALSE(kind->Close());
  }
}

}  // namespace
}  // namespace ostrel::hsm
