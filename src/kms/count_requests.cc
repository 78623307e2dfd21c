/*
 * Measures one HTTP request around an inner handler and adds the result to the metrics. serve does
 * the measuring for both handler classes: it puts counting wrappers round the response and the
 * body, runs the handler and returns a served record. Each class then writes that record to its
 * own metric family, so both agree on what counts as canceled or timed out.
 */
#include "kms/count_requests.h"

#include <chrono>

#include "internal/api/route.h"
#include "internal/metrics/response_writer.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace metrics = internal::metrics;

using Writer = metrics::ResponseWriter<api::ResponseWriter, api::ResponseWriter>;
using Body = metrics::ReadCounter<base::Reader, base::Reader>;

// What one request did, as the wrappers count it.
struct served {
  std::string status;
  double request_bytes = 0, response_bytes = 0;
  double seconds = 0;  // rounded to the millisecond
  bool canceled = false, timed_out = false;
};

served serve(api::HTTPHandler& inner, api::ResponseWriter& w, api::HTTPRequest& r) {
  Writer counted(w);
  Body body(*r.Body);
  base::Reader* const original_body = r.Body;
  // The handler reads through body, which is a local, so r.Body must point back at the caller's
  // reader before serve returns.
  r.Body = &body;
  const auto start = std::chrono::steady_clock::now();
  inner.ServeHTTP(counted, r);
  const auto taken = std::chrono::steady_clock::now() - start;
  // Rounding affects the reported seconds alone: 1.6 ms becomes 0.002, while the timeout test
  // below uses the exact time.
  const auto elapsed = std::chrono::round<std::chrono::milliseconds>(taken);
  const base::Error request_err = r.Context.Err();
  r.Body = original_body;

  served s;
  s.status = std::to_string(counted.Status());
  s.request_bytes = static_cast<double>(body.N);
  s.response_bytes = static_cast<double>(counted.N);
  s.seconds = std::chrono::duration<double>(elapsed).count();
  // A route that ends its handler's context at its timeout gives the
  // handler a context of its own, gone when the route returns: a request
  // that took the whole timeout ran into it.
  const auto* route = dynamic_cast<const api::Route*>(&inner);
  // Either sign is enough. With CancelOnTimeout and a Timeout of 20 ms, 20.3 ms counts as timed
  // out and 19.8 ms does not, though both are reported as 0.020. A zero Timeout sets no limit, and
  // an inner handler that is not a Route is judged by the request's context alone.
  s.timed_out = base::Is(request_err, base::DeadlineExceeded()) ||
                (route && route->CancelOnTimeout && route->Timeout > base::Duration::zero() &&
                 taken >= route->Timeout);
  // Timeout wins, so a request adds to at most one of the two counters.
  s.canceled = !s.timed_out && base::Is(request_err, base::Canceled());
  return s;
}

class countRequestsHandler final : public api::HTTPHandler {
 public:
  countRequestsHandler(metrics::Metrics& m, std::string label,
                       std::shared_ptr<api::HTTPHandler> inner)
      : m_(m), label_(std::move(label)), inner_(std::move(inner)) {}

  void ServeHTTP(api::ResponseWriter& w, api::HTTPRequest& r) override {
    metrics::Gauge& inflight = m_.ReqInFlight->With({label_});
    inflight.Inc();
    // A destructor lowers the gauge, so it comes down even if the handler throws; on a normal
    // return that happens after the counters below are updated.
    struct Done {
      metrics::Gauge& g;
      ~Done() { g.Add(-1); }
    } done{inflight};
    served s = serve(*inner_, w, r);
    m_.ReqTotal->With({label_, s.status}).Inc();
    m_.ReqSizes->With({label_}).Observe(s.request_bytes);
    m_.ReqBytes->With({"recv", label_}).Add(s.request_bytes);
    m_.ReqDuration->With({label_}).Observe(s.seconds);
    m_.RespSizes->With({label_}).Observe(s.response_bytes);
    m_.ReqBytes->With({"send", label_}).Add(s.response_bytes);
    if (s.canceled) m_.ReqCanceled->With({label_}).Inc();
    if (s.timed_out) m_.ReqTimeout->With({label_}).Inc();
  }

 private:
  metrics::Metrics& m_;
  const std::string label_;
  const std::shared_ptr<api::HTTPHandler> inner_;
};

class countRPCRequestsHandler final : public api::HTTPHandler {
 public:
  countRPCRequestsHandler(std::shared_ptr<api::HTTPHandler> inner, metrics::Metrics& m,
                          std::string label)
      : m_(m), label_(std::move(label)), inner_(std::move(inner)) {}

  void ServeHTTP(api::ResponseWriter& w, api::HTTPRequest& r) override {
    served s = serve(*inner_, w, r);
    m_.RPCReqTotal->With({"recv", label_, s.status}).Inc();
    m_.RPCReqBytes->With({"recv", label_}).Add(s.request_bytes);
    m_.RPCReqSizes->With({"recv", label_}).Observe(s.request_bytes);
    m_.RPCReqDuration->With({"recv", label_}).Observe(s.seconds);
    m_.RPCRespSizes->With({"recv", label_}).Observe(s.response_bytes);
    // In RPCReqBytes the first label is the direction of the bytes, so the response goes under
    // send; the other metrics here use recv, even for response sizes.
    m_.RPCReqBytes->With({"send", label_}).Add(s.response_bytes);
    if (s.canceled) m_.RPCReqCanceled->With({"recv", label_}).Inc();
    if (s.timed_out) m_.RPCReqTimeout->With({"recv", label_}).Inc();
  }

 private:
  metrics::Metrics& m_;
  const std::string label_;
  const std::shared_ptr<api::HTTPHandler> inner_;
};

}  // namespace

std::shared_ptr<api::HTTPHandler> countRequests(metrics::Metrics& m, std::string label,
                                                std::shared_ptr<api::HTTPHandler> inner) {
  return std::make_shared<countRequestsHandler>(m, std::move(label), std::move(inner));
}

std::shared_ptr<api::HTTPHandler> countRPCRequests(std::shared_ptr<api::HTTPHandler> inner,
                                                   metrics::Metrics& m, std::string label) {
  return std::make_shared<countRPCRequestsHandler>(std::move(inner), m, std::move(label));
}

}  // namespace ostrel::kms
