// The frame of the stand-ins for outside key services that speak JSON: a
// StandIn whose routes sit under a path prefix and are named by operation,
// bearer tokens that it hands out and checks, and switches that replace an
// operation's reply or change its successful replies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/stand_in.h"

namespace ostrel::internal::testkit {

using json = nlohmann::json;

// Thread-safe.
class JSONStandIn {
 public:
  // Every later request of op gets reply, whatever it holds.
  void Answer(const std::string& op, Reply reply);
  // Every later 200 reply of op is changed by edit before it goes out (a
  // field dropped or cut, say).
  void Edit(const std::string& op, std::function<void(json&)> edit);
  // Back to the service's own replies.
  void ClearSwitches();

  // The server's URL followed by the prefix.
  std::string URL() const;
  std::string Addr() const { return server_->Addr(); }
  std::shared_ptr<X509_STORE> Roots() const { return server_->Roots(); }
  const std::string& RootPEM() const { return server_->RootPEM(); }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // The bodies of the requests, parsed; null for one that is not JSON.
  std::vector<json> Bodies() const;
  // The tokens handed out so far.
  std::vector<std::string> Tokens() const;
  StandIn& Server() { return *server_; }

 protected:
  // What an operation answers: status and JSON body.
  struct Answered {
    int Status = 200;
    json Body;
  };
  using Op = std::function<Answered(const RecordedRequest&, const json& body)>;

  JSONStandIn(std::string prefix, StandIn::Options opts);
  ~JSONStandIn() = default;

  // op answers POST of prefix + path. The body reaches fn parsed (null when
  // it is not JSON).
  void Handle(const std::string& op, const std::string& path, Op fn);
  // A fresh random token, remembered as valid. With mu_ held.
  std::string NewToken();
  // Whether the request's Authorization is "Bearer " and a valid token.
  // With mu_ held.
  bool ValidBearer(const RecordedRequest& r) const;
  // Guards the subclass's state too; not held while an Op runs.
  mutable std::mutex mu_;

 private:
  const std::string prefix_;
  std::map<std::string, Reply> answers_;
  std::map<std::string, std::function<void(json&)>> edits_;
  std::vector<std::string> tokens_;
  // Last: it stops serving before the state above goes.
  std::unique_ptr<StandIn> server_;
};

}  // namespace ostrel::internal::testkit
