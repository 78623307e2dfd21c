// The settings of Open.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/time.h"
#include "hsm/hsm.h"
#include "internal/crypto/random.h"

namespace ostrel::internal::db {

// Each setting left empty takes its default.
struct Options {
  // Tried in this order to unseal the root key; every one gets a sealed copy.
  std::vector<std::shared_ptr<hsm::HSM>> HSMs;
  // The time of a new database's creation; empty: the system clock.
  std::function<base::Time()> Clock;
  // The root key and the cluster ID; empty: the platform's secure source.
  crypto::RandomSource Random;
};

}  // namespace ostrel::internal::db
