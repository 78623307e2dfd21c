// An HTTPS server with one trivial route (GET answering a VersionResponse),
// the load target of https_vs_nginx.sh. Runs until SIGINT or SIGTERM.
//
//   https_bench_server ADDRESS:PORT CERT_FILE KEY_FILE
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/api/route.h"
#include "internal/api/server.h"
#include "internal/api/tls_config.h"
#include "internal/crypto/x5O9/certificate.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace api = ostrel::internal::api;
namespace base = ostrel::base;
using tcp = boost::asio::ip::tcp;

// Loads the certificate, builds the route and binds the socket on the main thread, which then
// stays in Serve until the server is closed. A second thread waits for a stop signal and closes
// the server, which lets Serve return and main join it. The exit status is 2 for a wrong argument
// count or an IP address that does not parse, 1 when loading, listening or serving fails, and 0
// after a requested stop.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS:PORT CERT_FILE KEY_FILE\n", argv[0]);
    return 2;
  }
  const std::string addr = argv[1];
  // Splits at the last colon, so an IPv6 address keeps its own: "::1:8443" gives "::1" and "8443".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "invalid address %s\n", argv[1]);
    return 2;
  }
  auto cert = ostrel::internal::crypto::x5O9::ReadCertificate(argv[2], argv[3], "");
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().Message().c_str());
    return 1;
  }
  api::TLSConfig tls;
  tls.Certificates = {*cert};
  tls.MinVersion = TLS1_3_VERSION;
  auto ctx = api::NewServerTLS(tls);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().Message().c_str());
    return 1;
  }

  auto route = std::make_shared<api::Route>();
  route->Method = "GET";
  route->AllowWithoutCert = true;
  route->Handler = std::make_shared<api::HandlerFunc>([](api::Request& req) {
    varrok::kms::VersionResponse msg;
    msg.set_version("bench");
    req.ReplyMessage(200, &msg);
  });

  // Signals go to the thread that waits for them, not to connection threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit this mask, so it must be set before any is started. An unblocked SIGTERM would
  // end the process by its default action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  api::ServerOptions opts;
  opts.Handler = route;
  opts.TLS = *ctx;
  opts.ReadHeaderTimeout = std::chrono::seconds(5);
  opts.IdleTimeout = std::chrono::seconds(90);
  opts.ErrorLog = base::Stderr();
  api::Server server(std::move(opts));

  boost::asio::io_context io;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "invalid address %s\n", argv[1]);
    return 2;
  }
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  acceptor.open(ep.protocol());
  // Lets a rerun bind the port while connections of the last run are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    // A graceful stop gets one second; if Shutdown reports an error, Close ends what is left.
    if (server.Shutdown(base::Context::WithTimeout(base::Context(), std::chrono::seconds(1))))
      server.Close();
  });
  base::Error err = server.Serve(acceptor);
  // Serving failed on its own: wake the signal thread.
  if (!err.SameAs(api::ErrServerClosed())) ::kill(::getpid(), SIGTERM);
  // Returns on both paths: either a signal made stopper end Serve, or the kill above left one
  // pending for sigwait.
  stopper.join();
  if (!err.SameAs(api::ErrServerClosed())) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
