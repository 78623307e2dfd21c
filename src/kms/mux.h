// The request multiplexer of a node: every HTTPS path it serves.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/api/http.h"

namespace ostrel::kms {

// Routes a request by its path as it came (percent-decoded, neither cleaned
// nor redirected): a pattern ending in "/" takes every path under it, the
// longest such pattern winning; any other pattern takes only its own path,
// and before any prefix. A path that matches nothing gets 404 "404 page not
// found" as plain text. Filled before serving, then only read: thread-safe
// for ServeHTTP.
class ServeMux final : public internal::api::HTTPHandler {
 public:
  // Registers h for pattern; a pattern registered twice keeps the later.
  void Handle(const std::string& pattern, std::shared_ptr<internal::api::HTTPHandler> h);

  void ServeHTTP(internal::api::ResponseWriter& w, internal::api::HTTPRequest& r) override;

 private:
  std::map<std::string, std::shared_ptr<internal::api::HTTPHandler>, std::less<>> exact_;
  std::map<std::string, std::shared_ptr<internal::api::HTTPHandler>, std::less<>> prefix_;
};

}  // namespace ostrel::kms
