// Service endpoints: liveness, restart, profiling, database backup and
// restore, and the log stream.
#include <system_error>
#include <thread>

#include "sdk/kms/client.h"
#include "sdk/kms/decode.h"
#include "sdk/kms/gzip_reader.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/protobuf/marshal.h"
#include "sdk/kms/upload.h"

namespace ostrel::sdk::kms {
namespace {

namespace https = internal::https;

// Where a service request goes and the host its errors name.
struct target {
  https::URL url;
  std::string host;
  // Not owned: points at the transport or balancer passed to directTarget or balancedTarget, which
  // must outlive the target.
  https::Transport* via = nullptr;
};

// Exactly host, named in errors as passed.
base::Result<target> directTarget(https::Transport& direct, const std::string& host,
                                  std::string_view path) {
  base::Result<https::URL> base = https::ParseURL(httpsURL(host));
  if (!base) return base::Fail(HostError(host, base.error()));
  std::string_view elems[] = {path};
  return target{https::JoinPath(*base, elems), host, &direct};
}

// The balancer's choice, named with "https://" in front.
base::Result<target> balancedTarget(https::LoadBalancer& lb, std::string_view path) {
  std::string_view elems[] = {path};
  base::Result<https::LoadBalancer::Target> t = lb.URL(elems);
  // No endpoint has been chosen when the balancer fails, so the error has no host to name.
  if (!t) return base::Fail(HostError("", t.error()));
  return target{std::move(t->URL), std::move(t->Endpoint), &lb};
}

// Sends req; a reply other than 200 becomes the API error it carries.
base::Result<Response> exchange(const target& t, https::Request& req) {
  // Goes through the transport that produced the target, so a balanced URL is sent by the balancer
  // and a direct one by the direct transport. On success the body is still open, and the caller
  // must close it or hand it on.
  base::Result<Response> resp = t.via->RoundTrip(req);
  if (!resp) return base::Fail(HostError(t.host, transportError(resp.error())));
  // Only 200 counts as success; even a 204 would be turned into an error here.
  if (resp->StatusCode != 200) return base::Fail(HostError(t.host, errorFromResponse(*resp)));
  return resp;
}

// A request without a result: the 200 reply is closed unread.
base::Error call(const base::Result<target>& t, https::Request req) {
  base::Result<Response> resp = exchange(*t, req);
  if (!resp) return resp.error();
  resp->Body->Close();
  return {};
}

// Reads t.url at the time of the call, so a caller that needs a query sets RawQuery first, as
// Restart and StartProfiling do.
https::Request newRequest(const base::Context& ctx, const char* method, const target& t,
                          std::string_view accept) {
  https::Request req = https::Request::New(ctx, method, t.url);
  req.Headers.Add("Accept", std::string(accept));
  return req;
}

// Runs fn for every host, each on a thread of its own when there are several;
// the failures joined in host order.
template <class Fn>
base::Error fanOut(const std::vector<std::string>& hosts, Fn fn) {
  // A single host runs on the calling thread and its error comes back as it is, not joined. With
  // several hosts fn runs concurrently, so it must tolerate calls from more than one thread.
  if (hosts.size() == 1) return fn(hosts[0]);
  // Sized up front so that each task writes its own slot: no lock is needed, no reallocation moves
  // the slots, and the errors keep host order whichever task ends first.
  std::vector<base::Error> errs(hosts.size());
  std::vector<std::thread> tasks;
  // With the space reserved, adding a thread never has to grow the vector while earlier threads
  // are already running.
  tasks.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    try {
      // i is captured by value because the loop goes on changing it; hosts, errs and fn are
      // captured by reference, which holds only because every thread is joined before the function
      // returns.
      tasks.emplace_back([&, i] { errs[i] = fn(hosts[i]); });
    } catch (const std::system_error&) {
      errs[i] = fn(hosts[i]);  // no thread to be had: this one runs here
    }
  }
  // Joining must come before errs is read, and before tasks is destroyed, since destroying a
  // joinable std::thread terminates the process.
  for (std::thread& t : tasks) t.join();
  return base::Join(errs);
}

// A gzip-encoded reply body is decompressed; any other is passed on.
base::Result<std::unique_ptr<https::Body>> decodedBody(Response& resp, const std::string& host) {
  // Either way the body is moved out of resp, so callers must use the returned one and leave
  // resp.Body alone afterwards.
  if (resp.Headers.Get("Content-Encoding") != "gzip") return std::move(resp.Body);
  base::Result<std::unique_ptr<gzipReadCloser>> gz = gzipReadCloser::New(std::move(resp.Body));
  if (!gz) return base::Fail(HostError(host, gz.error()));
  return std::unique_ptr<https::Body>(std::move(*gz));
}

// cpu and heap are always written, the rest only when set. CPU, Goroutine and Thread with a
// BlockRate of 5 give "cpu=true&heap=false&thread=all&block=5"; a rate of zero or below is left
// out.
std::string profilingQuery(const StartProfilingRequest& req) {
  std::string q = "cpu=";
  q += req.CPU ? "true" : "false";
  q += "&heap=";
  q += req.Heap ? "true" : "false";
  if (req.Goroutine && req.Thread) {
    q += "&thread=all";
  } else if (req.Goroutine) {
    q += "&thread=runtime";
  } else if (req.Thread) {
    q += "&thread=os";
  }
  if (req.BlockRate > 0) q += "&block=" + std::to_string(req.BlockRate);
  if (req.MutexFraction > 0) q += "&mutex=" + std::to_string(req.MutexFraction);
  return q;
}

}  // namespace

base::Error Client::Live(const base::Context& ctx, const LivenessRequest& req) const {
  // An empty host list means every host returned by Hosts(). The local copy keeps the strings
  // alive until fanOut has joined its threads.
  const std::vector<std::string> hosts = req.Hosts.empty() ? Hosts() : req.Hosts;
  return fanOut(hosts, [&](const std::string& host) { return live(ctx, host); });
}

base::Error Client::Restart(const base::Context& ctx, const RestartRequest& req) const {
  constexpr std::string_view kPath = "/v1/debug/restart";
  // Without hosts, a single request goes through the balancer and carries no "self" query; with
  // hosts, each one gets its own direct request.
  if (req.Hosts.empty()) {
    base::Result<target> t = balancedTarget(*lb_, kPath);
    if (!t) return t.error();
    return call(t, newRequest(ctx, "POST", *t, "application/*"));
  }
  return fanOut(req.Hosts, [&](const std::string& host) -> base::Error {
    base::Result<target> t = directTarget(*direct_, host, kPath);
    if (!t) return t.error();
    t->url.RawQuery = "self";  // this node only, not the whole cluster
    return call(t, newRequest(ctx, "POST", *t, "application/*"));
  });
}

base::Error Client::StartProfiling(const base::Context& ctx,
                                   const StartProfilingRequest& req) const {
  // Start, status and stop share this path and are told apart by the method: POST, GET and DELETE.
  // All three go directly to req.Host, never through the balancer.
  base::Result<target> t = directTarget(*direct_, req.Host, "/v1/debug/pprof");
  if (!t) return t.error();
  t->url.RawQuery = profilingQuery(req);
  return call(t, newRequest(ctx, "POST", *t, "application/octet-stream"));
}

base::Result<ProfileStatusResponse> Client::ProfilingStatus(
    const base::Context& ctx, const ProfilingStatusRequest& req) const {
  base::Result<target> t = directTarget(*direct_, req.Host, "/v1/debug/pprof");
  if (!t) return base::Fail(t.error());
  https::Request r = newRequest(ctx, "GET", *t, "application/octet-stream");
  base::Result<Response> resp = exchange(*t, r);
  if (!resp) return base::Fail(resp.error());
  ::varrok::kms::ProfileStatusResponse msg;
  base::Error err = readProtoResponse(*resp, msg);
  // Closed before err is checked, so the body is released whether or not decoding worked.
  resp->Body->Close();
  if (err) return base::Fail(std::move(err));
  ProfileStatusResponse status;
  if (base::Error e = status.UnmarshalPB(msg)) return base::Fail(std::move(e));
  return status;
}

base::Result<ProfileResponse> Client::StopProfiling(const base::Context& ctx,
                                                    const StopProfilingRequest& req) const {
  base::Result<target> t = directTarget(*direct_, req.Host, "/v1/debug/pprof");
  if (!t) return base::Fail(t.error());
  https::Request r = newRequest(ctx, "DELETE", *t, "application/*");
  r.Headers.Add("Accept", "gzip");
  base::Result<Response> resp = exchange(*t, r);
  if (!resp) return base::Fail(resp.error());
  base::Result<std::unique_ptr<https::Body>> body = decodedBody(*resp, t->host);
  if (!body) return base::Fail(body.error());
  // The body isn't closed here: the profile is read from it later, so ownership passes to the
  // ProfileResponse.
  return ProfileResponse(std::move(*body));
}

base::Result<ReadDBResponse> Client::ReadDB(const base::Context& ctx,
                                            const ReadDBRequest& req) const {
  constexpr std::string_view kPath = "/v1/db";
  base::Result<target> t =
      req.Host.empty() ? balancedTarget(*lb_, kPath) : directTarget(*direct_, req.Host, kPath);
  if (!t) return base::Fail(t.error());
  https::Request r = newRequest(ctx, "GET", *t, "application/*");
  r.Headers.Add("Accept", "gzip");
  base::Result<Response> resp = exchange(*t, r);
  if (!resp) return base::Fail(resp.error());
  base::Result<std::unique_ptr<https::Body>> body = decodedBody(*resp, t->host);
  if (!body) return base::Fail(body.error());
  return ReadDBResponse(std::move(*body));
}

base::Error Client::WriteDB(const base::Context& ctx, const WriteDBRequest& req) const {
  base::Result<target> t = directTarget(*direct_, req.Host, "/v1/db");
  if (!t) return t.error();
  https::Request r = newRequest(ctx, "PUT", *t, "application/octet-stream");
  // With a null Body the PUT goes out with neither a stream nor a length set.
  if (req.Body != nullptr) {
    r.BodyStream = req.Body;
    r.ContentLength = uploadLength(req.Body);
  }
  return call(t, std::move(r));
}

base::Result<LogResponse> Client::Logs(const base::Context& ctx, const LogRequest& req) const {
  constexpr std::string_view kPath = "/v1/debug/log";
  // Marshalled before a target is picked, so a request that can't be encoded fails without any
  // network traffic.
  base::Result<base::Bytes> body = protobuf::Marshal(req);
  if (!body) return base::Fail(body.error());
  base::Result<target> t =
      req.Host.empty() ? balancedTarget(*lb_, kPath) : directTarget(*direct_, req.Host, kPath);
  if (!t) return base::Fail(t.error());
  // Built directly rather than through newRequest, which has no parameter for a body.
  https::Request r = https::Request::New(ctx, "POST", t->url, *body);
  r.Headers.Add("Accept", "application/octet-stream");
  r.Headers.Add("Content-Type", "application/octet-stream");
  base::Result<Response> resp = exchange(*t, r);
  if (!resp) return base::Fail(resp.error());
  std::string_view type = resp->Headers.Get("Content-Type");
  // The match is exact, so a type with parameters after it, such as "application/octet-stream;
  // x=y", is refused too.
  if (type != "application/octet-stream") {
    // The message is formatted before the body is closed, while type still views the reply's
    // header.
    base::Error err = base::Errorf("kms: invalid content-type '{}'", type);
    resp->Body->Close();
    return base::Fail(HostError(t->host, std::move(err)));
  }
  // The stream stays open and now belongs to the LogResponse; only the rejected reply above is
  // closed here.
  return LogResponse(std::move(resp->Body));
}

}  // namespace ostrel::sdk::kms
