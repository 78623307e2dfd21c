/*
 * Runs an HTTPS server on its own thread and answers its requests from a table of routes. The
 * constructor settles the certificate and trust roots, then the TLS context, then binds the port,
 * and starts the thread last, so the port is known before a caller can ask for it. Each request
 * passes through Handler, which copies it into a RecordedRequest, lets serve record it and find
 * its answer, and writes the Reply back. One mutex guards routes, recorded requests and ALPN
 * offers; answers run outside it.
 */
#include "internal/testkit/stand_in.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <stdexcept>

#include "internal/api/tls_config.h"

namespace ostrel::internal::testkit {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many characters of b as a has. The
  // casts keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string readAll(base::Reader* r) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    // A failed read ends the loop just as the end of the body does, so what arrived before it is
    // still recorded.
    auto n = r->Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

std::string RecordedRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::vector<std::string> RecordedRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

class StandIn::Handler final : public api::HTTPHandler {
 public:
  explicit Handler(StandIn* s) : s_(s) {}
  void ServeHTTP(api::ResponseWriter& w, api::HTTPRequest& r) override {
    RecordedRequest rec;
    rec.Method = r.Method;
    rec.Target = r.Target;
    for (const auto& f : r.Header)
      rec.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.Body = readAll(r.Body);
    if (r.TLS) {
      // The get0 calls lend the certificate and its key, so neither is freed here. With der null,
      // i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free must follow the copy.
      if (X509* peer = SSL_get0_peer_certificate(r.TLS)) {
        unsigned char* der = nullptr;
        int n = i2d_PUBKEY(X509_get0_pubkey(peer), &der);
        if (n > 0) rec.ClientKey.assign(der, der + n);
        OPENSSL_free(der);
      }
      if (const char* sn = SSL_get_servername(r.TLS, TLSEXT_NAMETYPE_host_name))
        rec.ServerName = sn;
    }
    // The request is recorded before any byte of the reply goes out, so a client that holds its
    // response can count on finding its request in Requests.
    Reply reply = s_->serve(rec);
    if (!reply.ContentType.empty()) w.Header().set("Content-Type", reply.ContentType);
    for (const auto& [k, v] : reply.Headers) w.Header().insert(k, v);
    // No length on a reply that has no body by definition.
    if (reply.Status >= 200 && reply.Status != 204 && reply.Status != 304)
      w.Header().set("Content-Length", std::to_string(reply.Body.size()));
    if (reply.Close) api::CloseAfterReply(w);
    w.WriteHeader(reply.Status);
    std::string_view body = reply.Body;
    // A body of 5 bytes goes out as 2, then Midway runs, then the other 3. The flush pushes the
    // first part out before the callback can block, and Content-Length already names all 5. A body
    // of one byte has no first half, so Midway is not called for it.
    if (reply.Midway && body.size() > 1) {
      w.Write(base::AsBytes(body.substr(0, body.size() / 2)));
      w.Flush();
      reply.Midway();
      body.remove_prefix(body.size() / 2);
    }
    if (!body.empty()) w.Write(base::AsBytes(body));
  }

 private:
  StandIn* s_;
};

StandIn::StandIn() : StandIn(Options{}) {}

StandIn::StandIn(Options opts) : address_(opts.Address) {
  testkit::Cert cert;
  if (opts.Cert) {
    cert = *opts.Cert;
    // The last issuer counts as the root; a certificate without issuers is its own root.
    const CertPtr& root = cert.Issuers.empty() ? cert.X509 : cert.Issuers.back();
    roots_.reset(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(roots_.get(), root.get());
    root_pem_ = PEM({root});
  } else {
    CA ca("ostrel stand-in CA");
    cert = ca.LoopbackServer();
    roots_ = ca.Roots();
    root_pem_ = ca.PEM();
  }
  api::TLSConfig tls;
  tls.Certificates = {cert.TLS()};
  tls.ClientAuth = opts.RequestClientCert ? api::ClientAuth::Request : api::ClientAuth::None;
  auto ctx = api::NewServerTLS(tls);
  if (!ctx) throw std::runtime_error("testkit: stand-in TLS: " + ctx.error().Message());
  SSL_CTX* raw = ctx->get();
  if (opts.ClientCAs) {
    // This replaces the mode chosen through ClientAuth above: a handshake without a certificate
    // that these roots verify now fails. The set1 call takes its own reference to the store, so
    // opts may go away.
    SSL_CTX_set1_cert_store(raw, opts.ClientCAs.get());
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Notes what each client offers and speaks HTTP/1.1, as the server does.
  SSL_CTX_set_alpn_select_cb(
      raw,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) {
        // The context keeps this pointer, so the object must stay at its address; copying is
        // deleted for the class.
        auto* self = static_cast<StandIn*>(arg);
        std::string names;
        int chosen = -1;
        // The offer is a run of names, each behind a length byte. For 2 "h2" 8 "http/1.1" (12
        // bytes), i is 0 and then 3, names becomes "h2,http/1.1" and chosen is 3, so out points at
        // byte 4 with length 8. The second condition stops at a name that would run past inlen.
        for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
          std::string_view p(reinterpret_cast<const char*>(in) + i + 1, in[i]);
          if (!names.empty()) names += ',';
          names += p;
          if (p == "http/1.1") chosen = static_cast<int>(i);
        }
        {
          std::lock_guard lock(self->mu_);
          self->offered_.push_back(names);
        }
        // NOACK lets the handshake go on with no protocol agreed, so a client that offers only
        // others still connects and its offer is still noted.
        if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
        *out = in + chosen + 1;
        *outlen = in[chosen];
        return SSL_TLSEXT_ERR_OK;
      },
      this);

  api::ServerOptions so;
  so.TLS = *ctx;
  so.Handler = std::make_shared<Handler>(this);
  so.ReadTimeout = std::chrono::seconds(30);
  so.IdleTimeout = std::chrono::seconds(30);
  // Port 0 lets the kernel pick a free port, which is read back from the bound socket.
  acceptor_.emplace(io_, boost::asio::ip::tcp::endpoint(
                             boost::asio::ip::make_address(address_), 0));
  port_ = acceptor_->local_endpoint().port();
  server_ = std::make_unique<api::Server>(std::move(so));
  serving_ = std::thread([this] { server_->Serve(*acceptor_); });
}

StandIn::~StandIn() {
  // The join waits until Serve has returned, so the server is destroyed only when its thread no
  // longer uses it.
  server_->Close();
  serving_.join();
  server_.reset();
}

void StandIn::Route(std::string method, std::string path, Reply reply) {
  // The explicit Answer selects the other overload. The lambda keeps the reply and hands out a
  // copy per request.
  Route(std::move(method), std::move(path),
        Answer([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void StandIn::Route(std::string method, std::string path, Answer answer) {
  std::lock_guard lock(mu_);
  // A replaced route moves to the end of the table, which matters because serve prefers later
  // entries.
  std::erase_if(routes_, [&](const Entry& e) { return e.Method == method && e.Path == path; });
  routes_.push_back({std::move(method), std::move(path), std::move(answer)});
}

Reply StandIn::serve(const RecordedRequest& r) {
  std::string_view path = r.Target;
  path = path.substr(0, path.find('?'));
  // The answer is copied out and called after the lock is released, so it may block, or call Route
  // or Requests, without a deadlock.
  Answer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    // The loop does not stop at a match, so the last one wins: a route for method "" added after a
    // "GET" route on the same path takes over its GET requests.
    for (const auto& e : routes_)
      if ((e.Method.empty() || e.Method == r.Method) && e.Path == path) answer = e.Fn;
  }
  if (!answer) return Reply{404, "404 page not found\n", "text/plain; charset=utf-8"};
  return answer(r);
}

std::string StandIn::Addr() const {
  // An IPv6 address needs brackets before the port: "::1" becomes "[::1]:port".
  return (address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_) + ":" +
         std::to_string(port_);
}

std::string StandIn::URL() const { return "https://" + Addr(); }

std::string StandIn::HTTPURL() const { return "http://" + Addr(); }

std::vector<std::string> StandIn::Offered() const {
  std::lock_guard lock(mu_);
  return offered_;
}

std::vector<RecordedRequest> StandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t StandIn::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool StandIn::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so requests that came earlier count and the call may
  // return at once. The count starts again from zero after Clear.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void StandIn::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace ostrel::internal::testkit
