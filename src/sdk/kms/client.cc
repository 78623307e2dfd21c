/*
 * Builds a client from its configuration and turns failed requests into errors. NewClient checks
 * the credentials, makes or takes over a transport, and shares it between direct requests and a
 * load balancer. The balancer probes a host by calling back into live, which goes through the
 * direct transport and so cannot be sent elsewhere. Failures without a reply pass through
 * transportError, and replies with a bad status through errorFromResponse; live then adds the
 * host's name to either.
 */
#include "sdk/kms/client.h"

#include <utility>

#include "sdk/kms/error.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/internal/https/transport.h"
#include "sdk/kms/read_error.h"

namespace ostrel::sdk::kms {
namespace {

using internal::https::LoadBalancer;

// Used if the configuration lists no endpoints.
constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7373";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether a transport failure timed out, as HostError asks.
struct netFailure final : TransportFailure {
  // A timeout is also what counts as temporary; other transport failures are neither.
  explicit netFailure(bool timeout) : timeout(timeout) {}
  bool Timeout() const override { return timeout; }
  bool Temporary() const override { return timeout; }
  bool timeout;
};

}  // namespace

std::string normalizeEndpoint(std::string_view e) {
  while (!e.empty() && isSpace(e.front())) e.remove_prefix(1);
  while (!e.empty() && isSpace(e.back())) e.remove_suffix(1);
  if (e.starts_with("http://")) e.remove_prefix(7);
  if (e.starts_with("https://")) e.remove_prefix(8);
  return std::string(e);
}

std::string httpsURL(std::string_view host) {
  if (host.starts_with("http://")) host.remove_prefix(7);
  if (host.starts_with("https://")) return std::string(host);
  return "https://" + std::string(host);
}

base::Error transportError(const base::Error& err) {
  // Errors that carry no NetError are returned unchanged; for the others the original stays
  // attached as the cause.
  const auto* net = err.As<internal::https::NetError>();
  if (net == nullptr) return err;
  return base::Error::WithPayload(err.Message(), std::make_shared<const netFailure>(net->timeout),
                                  err);
}

base::Error errorFromResponse(Response& resp) {
  ErrorReply reply;
  reply.Status = resp.StatusCode;
  reply.ContentType = resp.Headers.Get("Content-Type");
  reply.ContentLength = resp.ContentLength;
  // The buffer's size caps how much of a reply is read, however long the body is.
  std::string body(errorReplyLimit(resp.ContentLength), '\0');
  size_t got = 0;
  // One Read may deliver less than asked for, so reading goes on until the end, an error or a full
  // buffer. A read error is stored beside the bytes already received, and readError gets both.
  while (resp.Body && got < body.size()) {
    base::Result<size_t> n = resp.Body->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got));
    if (!n) {
      reply.ReadErr = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  reply.Body = body;
  if (resp.Body) resp.Body->Close();
  return readError(reply);
}

base::Result<std::unique_ptr<Client>> NewClient(Config cfg) {
  const bool hasKey = cfg.APIKey.has_value();
  // The four checks leave one source of credentials: a custom transport alone, an API key, or a
  // TLS config with a certificate or callback. An API key may come with a TLS config that has
  // neither of these.
  if (cfg.Transport && (hasKey || cfg.TLS))
    return base::Fail(base::Error::New(
        "kms: invalid config: cannot use custom Transport with APIKey or TLS config"));
  if (!hasKey && (!cfg.TLS || (cfg.TLS->Certificates.empty() && !cfg.TLS->GetClientCertificate)) &&
      !cfg.Transport)
    return base::Fail(base::Error::New(
        "kms: invalid config: no API key, TLS client certificate or custom Transport provided"));
  if (hasKey && cfg.TLS && !cfg.TLS->Certificates.empty())
    return base::Fail(
        base::Error::New("kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"));
  if (hasKey && cfg.TLS && cfg.TLS->GetClientCertificate)
    return base::Fail(base::Error::New(
        "kms: invalid config: 'APIKey' and 'TLS.GetClientCertificate' are present"));

  std::shared_ptr<internal::https::Transport> transport = cfg.Transport;
  if (!transport) {
    std::shared_ptr<const TLSConfig> tls = cfg.TLS;
    if (hasKey) {
      base::Result<Certificate> cert = GenerateCertificate(*cfg.APIKey);
      if (!cert) return base::Fail(cert.error());
      // A copy: the caller's settings stay as they are.
      auto copy = std::make_shared<TLSConfig>(cfg.TLS ? *cfg.TLS : TLSConfig{});
      // The certificate is made once and captured by value, so the callback owns it and gives the
      // same one for every request.
      copy->GetClientCertificate =
          [cert = std::move(*cert)](
              const internal::https::CertificateRequestInfo&) -> base::Result<Certificate> {
        return cert;
      };
      tls = std::move(copy);
    }
    base::Result<std::shared_ptr<internal::https::Transport>> t =
        internal::https::NewTransport(internal::https::TransportConfig{
            .TLS = std::move(tls), .Proxy = internal::https::ProxyFromEnvironment()});
    if (!t) return base::Fail(t.error());
    transport = std::move(*t);
  }

  std::vector<std::string> endpoints;
  endpoints.reserve(cfg.Endpoints.size());
  for (const std::string& e : cfg.Endpoints) endpoints.push_back(normalizeEndpoint(e));
  if (endpoints.empty()) endpoints.emplace_back(kDefaultEndpoint);

  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<Client> c(new Client);
  // direct_ takes its share before transport is moved into the balancer, and is set before the
  // balancer exists because probes use it.
  c->direct_ = transport;
  // The probe keeps a plain pointer. It stays valid when the unique_ptr is moved, and the balancer
  // is destroyed before the client's other members.
  Client* self = c.get();
  c->lb_ = std::make_unique<LoadBalancer>(LoadBalancer::Options{
      .Transport = std::move(transport),
      .Hosts = std::move(endpoints),
      .Probe = [self](const base::Context& ctx,
                      const std::string& host) { return self->live(ctx, host); },
  });
  return c;
}

std::vector<std::string> Client::Hosts() const { return lb_->Hosts(); }

base::Error Client::live(const base::Context& ctx, const std::string& host) const {
  base::Result<internal::https::URL> base = internal::https::ParseURL(httpsURL(host));
  if (!base) return HostError(host, base.error());
  std::string_view path[] = {"/v1/health/live"};
  auto req = internal::https::Request::New(ctx, "GET", internal::https::JoinPath(*base, path));
  req.Headers.Add("Accept", "application/*");
  base::Result<Response> resp = direct_->RoundTrip(req);
  if (!resp) return HostError(host, transportError(resp.error()));
  // errorFromResponse closes the body itself; on success the body is closed unread below.
  if (resp->StatusCode != 200) return HostError(host, errorFromResponse(*resp));
  resp->Body->Close();
  return {};
}

}  // namespace ostrel::sdk::kms
