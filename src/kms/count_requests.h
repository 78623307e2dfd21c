// The request metrics of client and peer routes.
#pragma once

#include <memory>
#include <string>

#include "internal/api/http.h"
#include "internal/metrics/metrics.h"

namespace ostrel::kms {

// Wraps a route so that its client requests are counted under the label api
// (families "http_*"): in flight, by status, sizes, duration, cancellations
// and timeouts. Refused requests are counted too, with their status. m must
// outlive the handler.
std::shared_ptr<internal::api::HTTPHandler> countRequests(
    internal::metrics::Metrics& m, std::string label,
    std::shared_ptr<internal::api::HTTPHandler> inner);

// The same for the peer routes (families "rpc_http_*", io "recv"), without an
// in-flight gauge.
std::shared_ptr<internal::api::HTTPHandler> countRPCRequests(
    std::shared_ptr<internal::api::HTTPHandler> inner, internal::metrics::Metrics& m,
    std::string label);

}  // namespace ostrel::kms
