// A stand-in for Entrust KeyControl as its connector uses it: a login into a
// vault hands out a token; the key lookup lists "items" and "keys"; encrypt
// and decrypt run AES-256-GCM (the IV answered apart from the data) or
// AES-256-ECB under the keys it holds by GUID. Errors are answered as
// {"error": text}. On the test kit's StandIn.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/service_crypto.h"
#include "internal/testkit/overrides.h"
#include "internal/testkit/stand_in.h"

namespace ostrel::internal::testkit {

// Thread-safe.
class EntrustStandIn {
 public:
  struct Entry {
    std::string Guid, Name;
  };
  struct Options {
    StandIn::Options Server{};
    std::string VaultID = "vault-1";
    std::string Username = "ostrel";
    std::string Password = "pass word";
    // What the lookup answers; by default one entry in "items" for the key
    // "seal-key". Each GUID in them gets a key of its own.
    std::vector<Entry> Items = {{"5c0a6c52-9f7e-4c1b-b8c2-2f0b2f6c0d11", "seal-key"}};
    std::vector<Entry> Keys{};
  };

  EntrustStandIn();
  explicit EntrustStandIn(Options opts);

  std::string URL() const { return server_->URL(); }
  std::shared_ptr<X509_STORE> Roots() const { return server_->Roots(); }
  // The key behind guid, to check derivations against.
  ServiceKey KeyOf(const std::string& guid) const;

  // Every later request of call ("login", "keys", "encrypt", "decrypt",
  // "ecb": encrypt in mode AES_ECB) is answered with reply instead.
  void Override(std::string call, Reply reply) { overrides_.Set(std::move(call), std::move(reply)); }
  void ClearOverrides() { overrides_.Clear(); }

  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  void Clear() { server_->Clear(); }

 private:
  Reply login(const RecordedRequest& r);
  Reply keys(const RecordedRequest& r);
  Reply crypt(bool encrypt, const RecordedRequest& r);
  bool authorized(const RecordedRequest& r) const;

  const Options opts_;
  mutable std::mutex mu_;
  std::map<std::string, ServiceKey> keys_;
  std::set<std::string> tokens_;
  Overrides overrides_;
  // Last: it stops serving before the state above goes.
  std::unique_ptr<StandIn> server_;
};

}  // namespace ostrel::internal::testkit
