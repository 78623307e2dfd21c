// The server's YAML configuration file: listen address, SysAdmin identity,
// heartbeat, write quorum, TLS files and the HSMs that seal the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "config/tls.h"
#include "hsm/hsm.h"
#include "mtls/identity.h"

namespace ostrel::config {

struct Config {
  std::string Addr;              // as written; empty when absent
  mtls::Identity Admin{};        // zero when absent
  base::Duration Heartbeat{};    // zero when absent
  int64_t MinWriteQuorum = 0;    // never negative; zero: no floor
  std::optional<TLSConfig> TLS;  // present exactly when the file's tls section is
  // In-cluster, Vault, OpenBao, Entrust, Fortanix, Thales, then the software
  // key of VARROK_KMS_HSM_KEY.
  std::vector<std::shared_ptr<hsm::HSM>> HSMs;
};

// Reads and closes the named file. An error of opening is returned unchanged.
base::Result<Config> ReadFile(const std::string& path);

// Reads the whole input and builds the Config; warnings go to the process's
// logger at WARN.
base::Result<Config> Read(base::Reader& in);

// Parses the text of a configuration file (what Read does after reading).
base::Result<Config> Parse(std::string_view text);

}  // namespace ostrel::config
