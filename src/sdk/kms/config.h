// What NewClient is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtls/private_key.h"
#include "sdk/kms/internal/https/http.h"
#include "sdk/kms/internal/https/tls_config.h"

namespace ostrel::sdk::kms {

using TLSConfig = internal::https::TLSConfig;
using Certificate = internal::https::Certificate;
using Transport = internal::https::Transport;
using Response = internal::https::Response;

// Every field may be absent.
struct Config {
  // Server addresses: host and port, optionally preceded by "http://" or
  // "https://" and surrounded by white space. Empty: "127.0.0.1:7373".
  std::vector<std::string> Endpoints{};
  // The caller's API key, proven with a self-signed certificate made from it.
  std::optional<mtls::PrivateKey> APIKey{};
  // Trusted roots, versions and the like; may carry client certificates or a
  // client-certificate callback. Never modified by the client.
  std::shared_ptr<const TLSConfig> TLS{};
  // Performs the HTTP exchanges instead of the transport NewClient builds;
  // excludes APIKey and TLS.
  std::shared_ptr<internal::https::Transport> Transport{};
};

}  // namespace ostrel::sdk::kms
