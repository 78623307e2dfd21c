// A stand-in for a Fortanix Data Security Manager as the Fortanix HSM kind
// uses it: a session login with an app's API key, AES-256 security objects
// named and identified by a kid, GCM encryption and decryption with the IV
// and tag apart, and CBC encryption without padding. One instance is one
// endpoint of a cluster, under an optional path prefix.
#pragma once

#include <string>

#include "internal/testkit/json_stand_in.h"

namespace ostrel::internal::testkit {

// Thread-safe. Operations for the switches: "login", "encrypt", "decrypt".
class FortanixStandIn final : public JSONStandIn {
 public:
  struct Options {
    // In front of every path, "/dsm" say; "" for none.
    std::string Prefix{};
    StandIn::Options Server{};
  };

  explicit FortanixStandIn(std::string apiKey);
  FortanixStandIn(std::string apiKey, Options opts);

  // Adds a security object with a random key, or with key (32 bytes); its
  // kid.
  std::string AddKey(const std::string& name);
  std::string AddKey(const std::string& name, base::Bytes key);

 private:
  struct sobject {
    std::string kid;
    base::Bytes key;
  };
  Answered login(const RecordedRequest& r);
  Answered crypt(const RecordedRequest& r, const json& body, bool encrypt);
  // The object that body's "key" names by kid or name, or null.
  const sobject* find(const json& body) const;

  const std::string apiKey_;
  std::vector<std::pair<std::string, sobject>> objects_;  // by name
};

}  // namespace ostrel::internal::testkit
