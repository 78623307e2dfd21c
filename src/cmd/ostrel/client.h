// The tool's client set-up: endpoints and API key from flags or environment,
// trust in the system's roots plus the user's own certificates in ~/.ostrel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/tls.h"
#include "sdk/kms/client.h"

namespace ostrel::cmd {

struct clientOptions {
  std::vector<std::string> Endpoints;  // empty: $VARROK_KMS_SERVER or the default
  bool Insecure = false;               // skip verification of the server certificate
  std::string APIKey;                  // empty: $VARROK_KMS_API_KEY
};

// The API client; any failure ends the process through Exit/Exitf.
std::unique_ptr<sdk::kms::Client> NewClient(const clientOptions& opts);

// Appends the certificate pairs found in dir (certs/, each sub-directory of
// certs/, then dir itself) to cfg.Certificates and sets an empty cfg.RootCAs to
// dir/CAs when that exists. Ends the process on failure.
void configureTLS(const std::string& dir, config::TLSConfig& cfg);

}  // namespace ostrel::cmd
