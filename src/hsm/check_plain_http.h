// The plain-http rule of the network kinds' endpoints, for whoever reads
// them from a configuration.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ostrel::hsm {

// Refuses an endpoint text of scheme http whose host is not a loopback host
// ("invalid endpoint %q: plain http is allowed only for loopback hosts"):
// credentials and the wrapped data key would cross in the clear. Any other
// text passes; its other faults are found when it is dialled.
base::Error CheckPlainHTTP(std::string_view endpoint);

}  // namespace ostrel::hsm
