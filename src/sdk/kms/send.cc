/*
 * Sends one batch request as an HTTPS POST and returns the reply only when its status is 200. The
 * target is either the host named in the request or one picked by the load balancer. Whichever
 * branch runs also fixes the transport and the host string that labels later failures, so callers
 * always get a HostError.
 */
#include <string>
#include <string_view>

#include "sdk/kms/client.h"
#include "sdk/kms/host_error.h"

namespace ostrel::sdk::kms {

base::Result<Response> Client::Send(const base::Context& ctx, const BatchRequest& req) const {
  // The enclave is one escaped segment: no name can reach another path.
  std::string enclave = internal::https::PathEscape(req.Enclave);
  std::string_view path[] = {"/v1/kms", enclave};
  // Without an enclave only the first element counts, which keeps the path at "/v1/kms" with no
  // trailing slash.
  std::span<const std::string_view> elems(path, req.Enclave.empty() ? 1 : 2);

  internal::https::URL url;
  std::string host;
  internal::https::Transport* via;
  if (!req.Host.empty()) {
    host = req.Host;
    base::Result<internal::https::URL> base = internal::https::ParseURL(httpsURL(req.Host));
    if (!base) return base::Fail(HostError(host, base.error()));
    url = internal::https::JoinPath(*base, elems);
    via = direct_.get();
  } else {
    base::Result<internal::https::LoadBalancer::Target> t = lb_->URL(elems);
    if (!t) return base::Fail(HostError("", t.error()));
    url = std::move(t->URL);
    host = std::move(t->Endpoint);
    via = lb_.get();
  }

  auto r = internal::https::Request::New(ctx, "POST", std::move(url), req.Body);
  r.Headers.Add("Accept", "application/*");
  r.Headers.Add("Content-Type", "application/octet-stream");
  base::Result<Response> resp = via->RoundTrip(r);
  if (!resp) return base::Fail(HostError(host, transportError(resp.error())));
  if (resp->StatusCode != 200) return base::Fail(HostError(host, errorFromResponse(*resp)));
  return resp;
}

}  // namespace ostrel::sdk::kms
