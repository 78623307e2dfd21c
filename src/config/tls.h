// TLS material named by the configuration file or found in ~/.ostrel: paths
// only; the files are read by whoever uses them.
#pragma once

#include <string>
#include <vector>

namespace ostrel::config {

// A certificate file with its private key. A non-empty Password marks a legacy
// password-protected PEM key. No printer: Password is a secret.
struct Certificate {
  std::string PrivateKey;   // path of the private key file
  std::string Certificate;  // path of the certificate file
  std::string Password;
};

struct TLSConfig {
  std::vector<config::Certificate> Certificates;  // in the order found
  std::string RootCAs;  // a CA certificate file or directory; empty when absent
};

}  // namespace ostrel::config
