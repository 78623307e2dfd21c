// The fixture of the loopback tests: a server on 127.0.0.1 with a few routes,
// its certificates and the clients' keys.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <thread>

#include "internal/api/route.h"
#include "internal/api/server.h"
#include "internal/api/tls_config.h"
#include "internal/api/tls_test.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::internal::api::testing {

using namespace std::chrono_literals;

// Routes by exact path, or by prefix for keys ending in "/".
class Mux final : public HTTPHandler {
 public:
  void Handle(const std::string& path, std::shared_ptr<HTTPHandler> h) { routes_[path] = h; }
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override {
    // The map iterates in sorted order and the first match wins, not the longest: with "/a/" and
    // "/a/b" both registered, a request for "/a/b" goes to "/a/", which sorts first.
    for (const auto& [path, h] : routes_) {
      if (r.URL.Path == path || (path.ends_with('/') && r.URL.Path.starts_with(path))) {
        h->ServeHTTP(w, r);
        return;
      }
    }
    w.Header().set("Content-Type", "text/plain");
    w.WriteHeader(404);
    std::string_view body = "404 page not found\n";
    w.Write(base::AsBytes(body));
  }

 private:
  std::map<std::string, std::shared_ptr<HTTPHandler>> routes_;
};

inline std::shared_ptr<Route> route(std::string method, std::function<void(Request&)> f) {
  auto r = std::make_shared<Route>();
  r->Method = std::move(method);
  r->MaxBody = -1;
  r->AllowWithoutCert = true;
  r->Handler = std::make_shared<HandlerFunc>(std::move(f));
  return r;
}

inline void replyText(Request& req, int status, std::string_view text) {
  req.Reply(status, base::AsBytes(text));
}

inline mtls::Identity identityOf(EVP_PKEY* key) {
  return mtls::NewPrivateKey(key).value().Identity();
}

// Keys and certificates made once: RSA key generation is slow.
struct Material {
  Material() {
    using testkit::KeyKind;
    make(KeyKind::EC, "ec.server", ec, ec_cert);
    make(KeyKind::RSA, "rsa.server", rsa, rsa_cert);
    make(KeyKind::MLDSA44, "mldsa.server", mldsa, mldsa_cert);
    make(KeyKind::MLDSA44, "client", client_mldsa, client_mldsa_cert);
    make(KeyKind::EC, "client", client_ec, client_ec_cert);
    make(KeyKind::RSA, "client", client_rsa, client_rsa_cert);
  }
  static void make(testkit::KeyKind kind, const char* cn, KeyPtr& key, CertPtr& cert) {
    testkit::Cert c = testkit::SelfSigned({.CommonName = cn}, kind);
    key = c.Key;
    cert = c.X509;
  }
  KeyPtr ec, rsa, mldsa, client_mldsa, client_ec, client_rsa;
  CertPtr ec_cert, rsa_cert, mldsa_cert, client_mldsa_cert, client_ec_cert, client_rsa_cert;
};

// Built on the first call and then shared by the tests of the process. It is never deleted, so it
// stays usable while other statics are destroyed.
inline const Material& material() {
  static const Material* m = new Material;
  return *m;
}

// SetUp only builds the routes; a test calls start(), with its own TLS context or options if it
// needs them, before it connects to port_. TearDown stops the server, so a test calls stop()
// itself only to restart or to look at the state left behind.
class HTTPS : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_ = std::make_shared<Mux>();
    mux_->Handle("/v1/identity",
                 route("GET", [](Request& req) { replyText(req, 200, req.Identity.String()); }));
    auto secure = route("GET", [](Request& req) { replyText(req, 200, req.Identity.String()); });
    secure->AllowWithoutCert = false;
    mux_->Handle("/v1/secure", secure);
    auto echo = route("POST", [](Request& req) {
      varrok::kms::ErrResponse msg;
      if (base::Error err = req.ReadMessage(msg)) {
        req.Error(err);
        return;
      }
      req.ReplyMessage(200, &msg);
    });
    echo->MaxBody = 1000;
    mux_->Handle("/v1/echo", echo);
    auto slow = route("", [this](Request& req) {
      // The two gates let a test hold the handler past its 300 ms timeout and then see what a late
      // reply returns. The results are stored without a lock, so a test must know that the handler
      // has finished before it reads them.
      slow_started_.Open();
      slow_release_.Wait();
      slow_write_err_ = req.Reply(200, base::AsBytes(std::string_view("late")));
      slow_ctx_done_ = req->Context.Done();
    });
    slow->Timeout = 300ms;
    mux_->Handle("/v1/slow", slow);
    auto cancel = route("", [](Request& req) {
      // Waits for the route's timeout to cancel the context and replies with the context's error.
      // The 10 s only bound the wait if no cancellation comes.
      req->Context.WaitFor(10s);
      req.Error(req->Context.Err());
    });
    cancel->Timeout = 300ms;
    cancel->CancelOnTimeout = true;
    mux_->Handle("/v1/slow-cancel", cancel);
    mux_->Handle("/v1/wait", route("", [this](Request& req) {
                   wait_started_.Open();
                   wait_release_.Wait();
                   replyText(req, 200, "done");
                 }));
  }

  void TearDown() override {
    // A handler may still be blocked on a gate when the test ends, for instance after a failed
    // assertion, so both gates open before the server is stopped.
    slow_release_.Open();
    wait_release_.Open();
    stop();
  }

  TLSConfig defaultTLS() {
    const Material& m = material();
    TLSConfig c;
    c.Certificates = {testkit::Cert{m.ec, m.ec_cert}.TLS(), testkit::Cert{m.rsa, m.rsa_cert}.TLS(),
                      testkit::Cert{m.mldsa, m.mldsa_cert}.TLS()};
    return c;
  }

  void start(std::shared_ptr<SSL_CTX> ctx = nullptr, ServerOptions opts = {}) {
    if (!ctx) {
      auto made = NewServerTLS(defaultTLS());
      // A failed ASSERT returns from start() alone: the calling test goes on with server_ still
      // null, and stop() then does nothing.
      ASSERT_TRUE(made) << made.error().Message();
      ctx = *made;
    }
    opts.TLS = ctx;
    opts.Handler = mux_;
    opts.ErrorLog = log_;
    // Port 0 lets the system pick a free port, so port_ is read back after the bind. The
    // constructor also listens, so clients may connect as soon as start() returns, even before the
    // thread reaches Serve.
    acceptor_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    server_ = std::make_unique<Server>(std::move(opts));
    // serve_err_ is written by this thread, so read it only after stop() has joined it. A second
    // start() needs a stop() first, since assigning to a joinable std::thread terminates the
    // process.
    serving_ = std::thread([this] { serve_err_ = server_->Serve(*acceptor_); });
  }

  void stop() {
    // Makes a second call harmless, as when a test stops the server and TearDown does so again.
    // Below, the server is freed only after the join because the thread uses it until then.
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
  }

  std::optional<http::response<http::string_body>> get(const std::string& target,
                                                       const ClientOptions& o = {}) {
    Client c(o);
    if (auto ec = c.Connect(port_)) {
      // ASSERT macros need a void function, so a failed handshake is recorded here as a non-fatal
      // failure and the caller gets an empty optional to check.
      ADD_FAILURE() << "handshake: " << ec.message();
      return std::nullopt;
    }
    return c.Do(http::verb::get, target);
  }

  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<LineLog> log_ = std::make_shared<LineLog>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error serve_err_;

  Gate slow_started_, slow_release_, wait_started_, wait_release_;
  base::Error slow_write_err_;
  bool slow_ctx_done_ = false;
};

}  // namespace ostrel::internal::api::testing
