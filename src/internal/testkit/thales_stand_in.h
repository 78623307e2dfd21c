// A stand-in for a Thales CipherTrust Manager as the Thales HSM kind uses it:
// token logins by password (user, password, optional domain) or by client
// credential (a registered client ID over a connection whose client
// certificate the server verified), AES-256 keys by name with numbered
// versions, GCM encryption and decryption naming the version, and ECB
// encryption without padding. One instance is one endpoint of a cluster,
// under an optional path prefix.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/testkit/json_stand_in.h"

namespace ostrel::internal::testkit {

// Thread-safe. Operations for the switches: "login", "encrypt", "decrypt".
class ThalesStandIn final : public JSONStandIn {
 public:
  struct Options {
    // In front of every path, "/ctm" say; "" for none.
    std::string Prefix{};
    // Server.ClientCAs set: every connection must present a client
    // certificate that those roots verify.
    StandIn::Options Server{};
  };

  ThalesStandIn();
  explicit ThalesStandIn(Options opts);

  // A user of the password login; domain "" logs in without one.
  void AddUser(std::string user, std::string password, std::string domain = "");
  // A registered client of the client-credential login.
  void AddClient(std::string clientID);
  // A key with version 0, random or the bytes given (32); AddVersion adds
  // the next version and gives its number. Encryption uses the latest.
  void AddKey(const std::string& name);
  void AddKey(const std::string& name, base::Bytes key);
  uint32_t AddVersion(const std::string& name);

 private:
  struct user {
    std::string password, domain;
  };
  Answered login(const RecordedRequest& r, const json& body);
  Answered crypt(const RecordedRequest& r, const json& body, bool encrypt);

  std::map<std::string, user> users_;
  std::vector<std::string> clients_;
  std::map<std::string, std::vector<base::Bytes>> keys_;
};

}  // namespace ostrel::internal::testkit
